// Runs the built marching-cubes-mesh as a child process and collects what it did.
#pragma once

#include "tests/support/child_process.h"

#include <string>
#include <vector>

struct ToolRun {
    // The exit status, or -1 when a signal ended the process.
    int status = -1;
    // The signal that ended it, or 0.
    int signal = 0;
    std::string out;
    std::string err;
};

using ToolSetting = ChildSetting;

ToolRun runTool(const std::vector<std::string>& args, const ToolSetting& setting = {});

// A fresh empty folder for one test, removed with everything in it by the destructor.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The names in the folder, sorted.
    std::vector<std::string> names() const;

private:
    std::string path_;
};

void writeText(const std::string& path, const std::string& text);
