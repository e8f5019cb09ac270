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
    // Peak resident memory in KiB and wall-clock seconds; whether it was killed
    // for outliving the time limit.
    long peakResidentKiB = 0;
    double seconds = 0.0;
    bool timedOut = false;
};

using ToolSetting = ChildSetting;

// The unprivileged user the tests run the tool as where they run as root: one who
// cannot write into /dev, so that no fault of the tool can replace a device there.
constexpr long unprivilegedUser = 65534;

// A run as another user (setting.user set) runs a copy of the tool in a scratch folder
// open to everyone, made once and removed when the test program ends: the build's
// own may sit where only its owner can enter (root's home, mode 0700).
ToolRun runTool(const std::vector<std::string>& args, const ToolSetting& setting = {});

// The same, killed after timeoutMs milliseconds (timedOut then set).
ToolRun runToolWithin(int timeoutMs, const std::vector<std::string>& args,
                      const ToolSetting& setting = {});

// Why a run with this setting cannot start here: the user cannot reach the copy of
// the tool (a private TMPDIR), or no copy could be made. "" when it can, and always
// for a run as the caller.
std::string toolOutOfReach(const ToolSetting& setting);

// The setting for a run that names a device of the machine with -o (/dev/null,
// /dev/full): as root, the unprivileged user's.
ToolSetting deviceSetting();

// What a shell command printed, followed by a line "exit N" with pclose's status.
std::string commandOutput(const std::string& command);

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
