// The tool as a child process, and the scratch folders its tests write in.
#include "tests/tools/tool_process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ftw.h>

namespace {

std::string scratchBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

} // namespace

ToolRun runTool(const std::vector<std::string>& args, const ToolSetting& setting) {
    ChildProcess tool(MC_MESH_TOOL, args, setting);
    ToolRun run;
    if (!tool.started()) {
        run.err = tool.errors();
        return run;
    }
    if (setting.whileRunning) {
        setting.whileRunning(tool.pid());
    }
    tool.waitForExit();
    run.status = tool.exitStatus();
    run.signal = tool.signal();
    run.out = tool.output();
    run.err = tool.errors();
    return run;
}

ScratchFolder::ScratchFolder() {
    std::string pattern = scratchBase() + "/mc-mesh-test.XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) {
        path_ = pattern;
    }
}

ScratchFolder::~ScratchFolder() {
    if (!path_.empty()) {
        nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::vector<std::string> ScratchFolder::names() const {
    std::vector<std::string> found;
    if (DIR* dir = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                found.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    return found;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
