// Runs the built marching-cubes-mesh as a child process and collects what it did.
#pragma once

#include <functional>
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

struct ToolSetting {
    // Standard output on a pseudo-terminal instead of a pipe to a file.
    bool terminal = false;
    // Standard error on a pseudo-terminal instead of a file; what the program
    // wrote there is collected in ToolRun::err.
    bool errorTerminal = false;
    // RLIMIT_FSIZE for the child, in bytes; 0 leaves the limit alone.
    long fileSizeLimit = 0;
    // SIGXFSZ ignored, so a write past the limit fails instead of ending the process.
    bool ignoreFileSizeSignal = false;
    // A descriptor the child gets as its standard output (shared, with its offset),
    // -2 for standard output closed; -1 collects it in ToolRun::out.
    int outputDescriptor = -1;
    // A user id the child runs as (with that user's group id and no other groups);
    // -1 keeps the caller's.
    long user = -1;
    // Called with the child's process id while it runs, before it is waited for.
    std::function<void(int)> whileRunning;
    // Changes to the child's environment: "NAME=value" sets NAME, "NAME" removes it.
    // Applied to a copy, so runs with different settings may go on at once.
    std::vector<std::string> environment;
};

// An argument that runTool replaces with the path of the pseudo-terminal.
constexpr const char* terminalPath = "@terminal";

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
