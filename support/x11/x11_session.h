// A client of an X server for driving and watching the viewer from outside: finds
// its window, sends real input events through XTest, and grabs the window's pixels.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Xlib's own types stay out of this header: its macros (None, Bool, Status...)
// clash with the code that includes it.
struct _XDisplay;             // NOLINT(bugprone-reserved-identifier): Xlib's own name for Display
using Window = unsigned long; // the X window id, as Xlib defines it

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb; // row 0 at the top
    const unsigned char* at(int x, int y) const {
        return &rgb[3 * (std::size_t(y) * std::size_t(width) + std::size_t(x))];
    }
};

bool writePng(const std::string& path, const Image& image);
bool readPng(const std::string& path, Image& image);

class X11Session {
public:
    // Opens the display named by DISPLAY; ok() tells whether that worked.
    X11Session();
    ~X11Session();
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    bool ok() const { return display_ != nullptr; }
    // Whether the server offers the XTest extension.
    bool hasXTest() const { return hasXTest_; }

    // The viewable top-level windows whose name is title.
    std::vector<Window> windowsNamed(const std::string& title);
    // Waits up to timeoutMs for exactly one viewable window named title; 0 if none.
    Window waitForWindow(const std::string& title, int timeoutMs);

    // Window size and its position on the root window.
    bool geometry(Window window, int& x, int& y, int& width, int& height);

    Image capture(Window window);
    // Waits for a first frame (the window no longer one colour throughout), then
    // captures until two grabs 100 ms apart agree: the picture has settled.
    Image captureSettled(Window window, int timeoutMs = 20000);

    // Real input, delivered by the server as if from the devices. Coordinates are
    // relative to the window's top-left corner.
    void movePointer(Window window, int x, int y);
    void button(int number, bool press);
    // Types one character with the keyboard (shift added for upper case).
    void typeChar(char c);
    void sync();

private:
    _XDisplay* display_ = nullptr;
    bool hasXTest_ = false;
};

// Sleeps for ms milliseconds.
void pauseMs(int ms);
