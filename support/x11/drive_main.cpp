// marching-cubes-drive: waits for the viewer's window on the X server named by
// DISPLAY, types keys into it with real key events and saves what it shows.
#include "support/x11/x11_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Goes to stdout when asked for with --help and to stderr after a bad argument, so the caller
// picks the stream.
void usage(std::FILE* out) {
    std::fputs("usage: marching-cubes-drive [--title TITLE] [--timeout MS] [--keys KEYS]\n"
               "                            [--pace MS] [--png FILE]\n"
               "Waits for one window named TITLE (default \"Marching Cubes\"), types KEYS\n"
               "into it one by one PACE ms apart (default 100), waits for the picture to\n"
               "settle and saves it as a PNG.\n",
               out);
}

// Takes only a string that is wholly a decimal number from 0 to 600000: "250" passes, while "",
// "12x" and "-5" are refused. The upper limit also makes the narrowing to int lossless. `value` is
// written only on success, so a refused number leaves the default standing.
bool parseInt(const char* text, int& value) {
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < 0 || parsed > 600000) {
        return false;
    }
    value = int(parsed);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string title = "Marching Cubes";
    std::string keys;
    std::string png;
    int timeoutMs = 20000;
    int paceMs = 100;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--title" && hasValue) {
            title = argv[++i];
        } else if (arg == "--keys" && hasValue) {
            keys = argv[++i];
        } else if (arg == "--png" && hasValue) {
            png = argv[++i];
        } else if ((arg == "--timeout" && hasValue && parseInt(argv[i + 1], timeoutMs)) ||
                   (arg == "--pace" && hasValue && parseInt(argv[i + 1], paceMs))) {
            // parseInt has read argv[i + 1] without moving i, so the value is skipped here. A
            // refused number falls through to the last branch, where argv[i] still names the
            // option.
            ++i;
        } else {
            std::fprintf(stderr, "marching-cubes-drive: bad argument '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    X11Session session;
    if (!session.ok()) {
        std::fputs("marching-cubes-drive: cannot open the X display (is DISPLAY set?)\n", stderr);
        return 1;
    }
    const Window window = session.waitForWindow(title, timeoutMs);
    if (window == 0) {
        std::fprintf(stderr, "marching-cubes-drive: no window named \"%s\" appeared\n",
                     title.c_str());
        return 1;
    }
    if (!keys.empty()) {
        // XTest is needed only for typing, so a run without --keys works on a server that lacks
        // it.
        if (!session.hasXTest()) {
            std::fputs("marching-cubes-drive: the X server has no XTest extension\n", stderr);
            return 1;
        }
        // With no window manager the keyboard focus follows the pointer.
        int x = 0, y = 0, width = 0, height = 0;
        session.geometry(window, x, y, width, height);
        session.movePointer(window, width / 2, height / 2);
        // Gives the focus time to follow the pointer before the first key is sent.
        pauseMs(paceMs);
        for (char c : keys) {
            session.typeChar(c);
            pauseMs(paceMs);
        }
    }
    if (!png.empty()) {
        // Grabbed after the keys, so the picture shows their effect. A picture still changing at
        // the timeout is saved as last seen; only an empty grab or a failed write is an error.
        const Image image = session.captureSettled(window);
        if (image.rgb.empty() || !writePng(png, image)) {
            std::fprintf(stderr, "marching-cubes-drive: cannot save %s\n", png.c_str());
            return 1;
        }
    }
    return 0;
}
