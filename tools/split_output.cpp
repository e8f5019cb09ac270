// --split's files through named temporaries, renamed in place together at the end.
#include "tools/split_output.h"

#include "tools/failure.h"
#include "tools/output_file.h"

#include <cerrno>
#include <csignal>
#include <new>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporaries made so far, for the signal handler: full paths in one block made
// before the first, each counted just before mkstemp makes its file.
char** pendingPaths = nullptr;
volatile std::sig_atomic_t pendingCount = 0;
const int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};
const int signalCount = sizeof cleanupSignals / sizeof cleanupSignals[0];
struct sigaction previousActions[signalCount] = {};

extern "C" void removeTemporariesAndDie(int signal) {
    for (std::sig_atomic_t i = 0; i < pendingCount; ++i) {
        unlink(pendingPaths[i]);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void guardTemporaries() {
    struct sigaction action = {};
    action.sa_handler = removeTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < signalCount; ++i) {
        sigaction(cleanupSignals[i], nullptr, &previousActions[i]);
        // A signal ignored on purpose (nohup, or a write that should fail with EFBIG
        // rather than end the process) stays ignored.
        if (previousActions[i].sa_handler != SIG_IGN) {
            sigaction(cleanupSignals[i], &action, nullptr);
        }
    }
}

// Holds the cleanup signals back while the new files take their names, so that a
// signal never leaves some names on new files and others on old ones: one that comes
// meanwhile is delivered once every name is in place (or once a rename has failed).
class SignalsHeldBack {
public:
    SignalsHeldBack() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : cleanupSignals) {
            sigaddset(&held, signal);
        }
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;
    ~SignalsHeldBack() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

void releaseTemporaries() {
    for (int i = 0; i < signalCount; ++i) {
        sigaction(cleanupSignals[i], &previousActions[i], nullptr);
    }
    pendingCount = 0;
}

std::string folderOfName(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : name.substr(0, slash);
}

std::string baseOfName(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

[[noreturn]] void refuse(int status, const std::string& name, const std::string& why) {
    throw Failure(status, shownPath(name) + ": " + why);
}

void checkFolder(const std::string& name) {
    struct stat folder = {};
    const std::string path = folderOfName(name);
    if (stat(path.c_str(), &folder) != 0) {
        refuse(2, name, std::string("cannot use its folder: ") + std::strerror(errno));
    }
    if (!S_ISDIR(folder.st_mode)) {
        refuse(2, name, "its folder is not a folder");
    }
}

mode_t creationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

SplitOutput::SplitOutput(const std::string& pattern, const std::vector<std::string>& inputs)
    : inputs_(inputs) {
    const std::size_t slash = pattern.rfind('/');
    if (slash == std::string::npos || pattern.find("%d") > slash) {
        checkFolder(pattern);
    }
}

SplitOutput::~SplitOutput() {
    for (const std::string& t : temporaries_) {
        unlink(t.c_str());
    }
    if (pendingPaths != nullptr) {
        releaseTemporaries();
        for (char** at = pendingPaths; *at != nullptr; ++at) {
            std::free(*at);
        }
        std::free(pendingPaths);
        pendingPaths = nullptr;
    }
}

void SplitOutput::write(const std::vector<std::string>& names,
                        const std::function<bool(std::size_t, std::FILE*)>& write) {
    // Every name checked before anything is written.
    std::vector<struct stat> old(names.size());
    std::vector<bool> existed(names.size(), false);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (baseOfName(names[i]).empty()) {
            refuse(2, names[i], "names a folder, not a file");
        }
        checkFolder(names[i]);
        if (lstat(names[i].c_str(), &old[i]) == 0) {
            if (!S_ISREG(old[i].st_mode)) {
                refuse(2, names[i], "not a regular file: --split replaces regular files only");
            }
            for (const std::string& input : inputs_) {
                struct stat in = {};
                if (stat(input.c_str(), &in) == 0 && in.st_dev == old[i].st_dev &&
                    in.st_ino == old[i].st_ino) {
                    refuse(2, names[i],
                           &input == &inputs_.front()
                               ? "it is the input " + shownPath(input)
                               : "it is " + shownPath(input) + ", which the input " +
                                     shownPath(inputs_.front()) + " reads");
                }
            }
            existed[i] = true;
        } else if (errno != ENOENT) {
            refuse(2, names[i], std::strerror(errno));
        }
    }
    const mode_t fresh = creationMode();
    // Room for every temporary's path before the first is made, so that the signal
    // handler reads only what is complete.
    pendingPaths = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
    if (pendingPaths == nullptr) {
        throw std::bad_alloc();
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string model = folderOfName(names[i]) + "/." + baseOfName(names[i]) + ".XXXXXX";
        pendingPaths[i] = static_cast<char*>(std::calloc(model.size() + 1, 1));
        if (pendingPaths[i] == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(pendingPaths[i], model.c_str(), model.size());
    }
    guardTemporaries();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The name is made in place, in the block the handler reads, and counted before
        // the file is made: a signal while mkstemp runs finds the template or the
        // name (whose file, made or not, it removes); counted only once the file
        // existed, a signal in between would leave the file behind.
        pendingCount = std::sig_atomic_t(i + 1);
        const int fd = mkstemp(pendingPaths[i]);
        const std::string temporary = pendingPaths[i];
        if (fd < 0) {
            refuse(2, names[i],
                   std::string("cannot create a file beside it: ") + std::strerror(errno));
        }
        temporaries_.push_back(temporary);
        if (existed[i]) {
            if (fchown(fd, old[i].st_uid, old[i].st_gid) != 0) {
                (void)fchown(fd, uid_t(-1), old[i].st_gid);
            }
            fchmod(fd, old[i].st_mode & 07777);
        } else {
            fchmod(fd, fresh);
        }
        std::FILE* stream = fdopen(fd, "wb");
        if (stream == nullptr) {
            close(fd);
            refuse(1, names[i], std::strerror(errno));
        }
        errno = 0;
        bool ok = write(i, stream);
        int error = errno;
        ok = ok && std::fflush(stream) == 0 && fsync(fd) == 0;
        if (ok) {
            error = 0;
        } else if (error == 0) {
            error = errno != 0 ? errno : EIO;
        }
        if (std::fclose(stream) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            refuse(1, names[i], std::string("cannot write: ") + std::strerror(error));
        }
    }
    const SignalsHeldBack held;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (rename(temporaries_[i].c_str(), names[i].c_str()) != 0) {
            const int error = errno;
            temporaries_.erase(temporaries_.begin(), temporaries_.begin() + std::ptrdiff_t(i));
            refuse(1, names[i],
                   std::string("cannot put the new file in place: ") + std::strerror(error));
        }
    }
    temporaries_.clear();
    releaseTemporaries();
}
