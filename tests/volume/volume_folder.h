// The volumes the generator writes (tests/volume/make_volumes.py), once per test
// program, into a scratch folder of their own, shared by the program's test files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline testing::AssertionResult volumesWritten();

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// The volumes, written once per test program into a folder of its own by the
// generator, which needs Debian's python3-numpy and teem-apps.
class VolumeFolder {
public:
    static const VolumeFolder& get() {
        static VolumeFolder folder;
        return folder;
    }
    static const std::string& path() { return get().path_; }

    VolumeFolder(const VolumeFolder&) = delete;
    VolumeFolder& operator=(const VolumeFolder&) = delete;

private:
    VolumeFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mc-volumes-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            problem_ = "cannot make a scratch folder from " + pattern;
            return;
        }
        path_ = pattern;
        const std::string command = std::string(MC_PYTHON) + " " + MC_MAKE_VOLUMES + " " + path_;
        const int status = std::system(command.c_str());
        if (status != 0) {
            problem_ = "the volume generator failed (" + command +
                       "); it needs the Debian packages python3-numpy and teem-apps";
        }
    }
    ~VolumeFolder() {
        if (!path_.empty()) {
            nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }

    std::string path_;
    std::string problem_;

    friend testing::AssertionResult volumesWritten();
};

// Every test starts with this, so that a missing package fails each test with
// the reason rather than with a cascade of unreadable files.
inline testing::AssertionResult volumesWritten() {
    const std::string& problem = VolumeFolder::get().problem_;
    if (problem.empty()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << problem;
}

inline std::string volumePath(const std::string& name) {
    return VolumeFolder::path() + "/" + name;
}
