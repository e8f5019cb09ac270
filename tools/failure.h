// The one way the mesh tool refuses: a Failure thrown by any stage of the run and
// caught once, in main, which prints its message on one line and exits with its
// status.
#pragma once

#include <stdexcept>
#include <string>

struct Failure : std::runtime_error {
    // 2 for what is refused before anything is written (the command line, the
    // source, an output that cannot be opened) and for running out of memory; 1 for
    // a write that fails part way.
    int status;
    // `message`: one line, without the program's name or a newline.
    Failure(int status, const std::string& message) : std::runtime_error(message), status(status) {}
};
