// The files of --split: one a label, each written whole to a temporary beside its
// name, and all put in place only once every one of them is complete.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The files are written one after the other, each closed before the next is opened,
// so a run holds one descriptor however many labels it writes. A temporary is a
// hidden name in the target's folder (".NAME.XXXXXX"); when every file is written,
// synced and closed, each is renamed over its name. A name taken by anything but a
// regular file (a link, a folder, a device) is refused before any file is written;
// a replaced file keeps its permissions (and its owner and group where the process
// may set them). The signals that end a process politely (interrupt, terminate,
// hang-up, quit, file size) remove every temporary made so far before it ends; only
// SIGKILL can leave them. Refusals are thrown as Failure: status 2 for a name
// refused before any writing, 1 for a write or a rename that fails (the temporaries
// are then removed; the old files are kept, except those a failed rename came after).
class SplitOutput {
public:
    // Checks the folder of the pattern's names when the %d is not in it: it must be
    // an existing folder. Called before any work.
    // `inputs`: the files the run reads (the volume first); no name may be one of them.
    explicit SplitOutput(const std::string& pattern, const std::vector<std::string>& inputs = {});
    SplitOutput(const SplitOutput&) = delete;
    SplitOutput& operator=(const SplitOutput&) = delete;
    // Removes the temporaries not yet put in place.
    ~SplitOutput();

    // Writes file i by write(i, stream), which returns whether every write succeeded
    // (errno then says why not), then puts them all in place.
    void write(const std::vector<std::string>& names,
               const std::function<bool(std::size_t, std::FILE*)>& write);

private:
    std::vector<std::string> temporaries_;
    std::vector<std::string> inputs_;
};
