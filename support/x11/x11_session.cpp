// XTest input, window lookup and window capture for driving the viewer.
#include "support/x11/x11_session.h"

#include <X11/Xlib.h>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <png.h>

#include <chrono>
#include <cstring>
#include <thread>

void pauseMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

X11Session::X11Session() {
    // A null name makes Xlib use DISPLAY. On failure the pointer stays null, which is what ok()
    // reports; the other methods pass it to Xlib unchecked, so callers test ok() first.
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr) {
        int event = 0, error = 0, major = 0, minor = 0;
        hasXTest_ = XTestQueryExtension(display_, &event, &error, &major, &minor) != 0;
    }
}

X11Session::~X11Session() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

namespace {

// A window without a name gives an empty string. Xlib allocates the name, so it is copied and then
// released with XFree.
std::string windowName(Display* display, Window window) {
    char* name = nullptr;
    std::string result;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        result = name;
        XFree(name);
    }
    return result;
}

} // namespace

// Looks only at the root's direct children, so a window that a window manager has placed inside a
// frame of its own is not examined.
std::vector<Window> X11Session::windowsNamed(const std::string& title) {
    std::vector<Window> found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
        return found;
    }
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable && windowName(display_, children[i]) == title) {
            found.push_back(children[i]);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// Two windows of the same title count as not ready, and the wait goes on until one remains. A
// timeout of 0 still looks once, and 100 looks six times, at 0, 20 and so on up to 100. Only the
// sleeps are counted, not the time the queries take.
Window X11Session::waitForWindow(const std::string& title, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
        std::vector<Window> found = windowsNamed(title);
        if (found.size() == 1) {
            return found[0];
        }
        pauseMs(20);
    }
    return 0;
}

bool X11Session::geometry(Window window, int& x, int& y, int& width, int& height) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) {
        return false;
    }
    Window child = 0;
    // The attributes give a position relative to the parent window, so the window's own corner (0,
    // 0) is translated to root coordinates instead.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    width = attributes.width;
    height = attributes.height;
    return true;
}

// Failure is reported as an image with empty rgb, which callers test for.
Image X11Session::capture(Window window) {
    Image image;
    int x = 0, y = 0, width = 0, height = 0;
    if (!geometry(window, x, y, width, height)) {
        return image;
    }
    XImage* grab =
        XGetImage(display_, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (grab == nullptr) {
        return image;
    }
    image.width = width;
    image.height = height;
    image.rgb.resize(std::size_t(3) * std::size_t(width) * std::size_t(height));
    unsigned char* out = image.rgb.data();
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            // XGetPixel hides the grab's row padding and byte order. The fixed shifts rely on red
            // in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: pixel 0x123456 becomes the
            // bytes 0x12, 0x34, 0x56.
            const unsigned long pixel = XGetPixel(grab, col, row);
            *out++ = static_cast<unsigned char>((pixel & grab->red_mask) >> 16);
            *out++ = static_cast<unsigned char>((pixel & grab->green_mask) >> 8);
            *out++ = static_cast<unsigned char>(pixel & grab->blue_mask);
        }
    }
    XDestroyImage(grab);
    return image;
}

namespace {

// A window shows one colour throughout until the program's first frame reaches it.
bool uniform(const Image& image) {
    // Every later pixel is compared with the first, so an empty or one-pixel image counts as
    // uniform.
    for (std::size_t i = 3; i < image.rgb.size(); i += 3) {
        if (image.rgb[i] != image.rgb[0] || image.rgb[i + 1] != image.rgb[1] ||
            image.rgb[i + 2] != image.rgb[2]) {
            return false;
        }
    }
    return true;
}

} // namespace

// A window that stays one colour is never accepted as settled, even when two grabs agree, so it
// runs to the timeout. The last grab is then returned as it is, possibly empty or still changing,
// and the caller cannot tell this from a settled one.
Image X11Session::captureSettled(Window window, int timeoutMs) {
    Image last = capture(window);
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        pauseMs(100);
        Image next = capture(window);
        if (!next.rgb.empty() && !uniform(next) && next.rgb == last.rgb) {
            return next;
        }
        last = std::move(next);
    }
    return last;
}

// XTest moves the pointer in root coordinates, so the window's position is added: (320, 240) in a
// window at (100, 50) goes to (420, 290). Xlib buffers requests, and the flush sends the event now
// rather than with some later call.
void X11Session::movePointer(Window window, int x, int y) {
    int wx = 0, wy = 0, width = 0, height = 0;
    geometry(window, wx, wy, width, height);
    XTestFakeMotionEvent(display_, DefaultScreen(display_), wx + x, wy + y, CurrentTime);
    XFlush(display_);
}

// Sends a single press or release, so a click takes two calls, and a button stays down until it is
// released.
void X11Session::button(int number, bool press) {
    XTestFakeButtonEvent(display_, unsigned(number), press ? True : False, CurrentTime);
    XFlush(display_);
}

void X11Session::typeChar(char c) {
    const char text[2] = {c, '\0'};
    KeySym symbol = XStringToKeysym(text);
    if (symbol == NoSymbol) {
        // XStringToKeysym knows letters and digits by the character itself but punctuation by
        // name, such as "minus" for '-'. For printable Latin-1 characters the keysym equals the
        // character code, so '-' becomes 0x2d.
        symbol = KeySym(static_cast<unsigned char>(c));
    }
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    // No key on the current keyboard map produces this symbol, so the character is dropped without
    // a report.
    if (code == 0) {
        return;
    }
    // The keycode's first level is the lower-case letter; shift gives the upper case.
    const bool shift = XkbKeycodeToKeysym(display_, code, 0, 0) != symbol;
    const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
    // Shift goes down before the key and up after it, so the key's press falls inside it. For 'A'
    // the first level is 'a', which differs, so shift is held; for 'a' it is not.
    if (shift) {
        XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
    }
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift) {
        XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
    }
    XFlush(display_);
}

void X11Session::sync() {
    // Waits until the server has processed every request sent so far; False keeps the queued
    // events.
    XSync(display_, False);
}

// libpng's simplified interface needs the structure zeroed and its version set before use. The row
// stride of 0 means tightly packed rows, top row first, which is how Image stores them.
bool writePng(const std::string& path, const Image& image) {
    png_image writer;
    std::memset(&writer, 0, sizeof writer);
    writer.version = PNG_IMAGE_VERSION;
    writer.width = png_uint_32(image.width);
    writer.height = png_uint_32(image.height);
    writer.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&writer, path.c_str(), 0, image.rgb.data(), 0, nullptr) != 0;
}

bool readPng(const std::string& path, Image& image) {
    png_image reader;
    std::memset(&reader, 0, sizeof reader);
    reader.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&reader, path.c_str()) == 0) {
        return false;
    }
    // The format is set after the header is read and before the buffer is sized, because
    // PNG_IMAGE_SIZE depends on it; libpng then converts the file's pixels to RGB. If the final
    // read fails, `image` has already been resized, so its contents count only when true is
    // returned.
    reader.format = PNG_FORMAT_RGB;
    image.width = int(reader.width);
    image.height = int(reader.height);
    image.rgb.resize(PNG_IMAGE_SIZE(reader));
    return png_image_finish_read(&reader, nullptr, image.rgb.data(), 0, nullptr) != 0;
}
