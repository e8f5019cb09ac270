// Replace-on-completion output. While a temporary file exists, the signals that end
// a process (interrupt, terminate, hang-up, quit, file size limit) remove it first.
#include "tools/output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one temporary the process has open, for the signal handler.
char pendingTemporary[PATH_MAX + 1] = {};
const int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};
const int signalCount = sizeof cleanupSignals / sizeof cleanupSignals[0];
struct sigaction previousActions[signalCount] = {};

extern "C" void removeTemporaryAndDie(int signal) {
    if (pendingTemporary[0] != '\0') {
        unlink(pendingTemporary);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void guardTemporary(const std::string& path) {
    std::memcpy(pendingTemporary, path.c_str(), path.size() + 1);
    struct sigaction action = {};
    action.sa_handler = removeTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < signalCount; ++i) {
        sigaction(cleanupSignals[i], nullptr, &previousActions[i]);
        // A signal ignored on purpose (nohup, or a write that should fail with
        // EFBIG rather than end the process) stays ignored.
        if (previousActions[i].sa_handler != SIG_IGN) {
            sigaction(cleanupSignals[i], &action, nullptr);
        }
    }
}

void releaseTemporary() {
    for (int i = 0; i < signalCount; ++i) {
        sigaction(cleanupSignals[i], &previousActions[i], nullptr);
    }
    pendingTemporary[0] = '\0';
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A symbolic link is followed, so the file it points at is replaced, not the link.
std::string resolvedTarget(const std::string& path) {
    struct stat info = {};
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        char resolved[PATH_MAX] = {};
        if (realpath(path.c_str(), resolved) != nullptr) {
            return resolved;
        }
    }
    return path;
}

std::string reason(const std::string& path, int error) {
    return "cannot write " + path + ": " + std::strerror(error);
}

} // namespace

std::string checkOutputPath(const std::string& path) {
    const std::string target = resolvedTarget(path);
    if (target.empty() || target.back() == '/') {
        return "cannot write " + path + ": it names a folder";
    }
    const std::string folder = folderOf(target);
    struct stat info = {};
    if (stat(folder.c_str(), &info) != 0) {
        return "cannot write " + path + ": folder " + folder + " does not exist";
    }
    if (!S_ISDIR(info.st_mode)) {
        return "cannot write " + path + ": " + folder + " is not a folder";
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return reason(path, errno);
    }
    if (stat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return "cannot write " + path + ": it is a folder";
        }
        if (access(target.c_str(), W_OK) != 0) {
            return reason(path, errno);
        }
    }
    return "";
}

ReplacingFile::~ReplacingFile() {
    discard();
}

std::string ReplacingFile::open(const std::string& path) {
    discard();
    target_ = resolvedTarget(path);
    // A device or a pipe holds no earlier mesh to lose, and must not be replaced
    // by a plain file: it is written in place.
    struct stat existing = {};
    if (stat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        stream_ = std::fopen(target_.c_str(), "wb");
        return stream_ != nullptr ? "" : reason(path, errno);
    }
    std::string pattern = folderOf(target_) + "/." + baseOf(target_) + ".tmp-XXXXXX";
    if (pattern.size() > PATH_MAX) {
        return reason(path, ENAMETOOLONG);
    }
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) {
        return reason(path, errno);
    }
    temporary_ = pattern;
    guardTemporary(temporary_);

    // The new file takes the old one's permissions, or those a new file would get.
    mode_t mode = 0;
    struct stat info = {};
    if (stat(target_.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);

    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
        const int error = errno;
        close(fd);
        discard();
        return reason(path, error);
    }
    return "";
}

std::string ReplacingFile::commit() {
    if (stream_ == nullptr) {
        return "cannot write " + target_ + ": no file open";
    }
    int error = 0;
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) {
        error = errno != 0 ? errno : EIO;
    } else if (!temporary_.empty() && fsync(fileno(stream_)) != 0) {
        error = errno;
    }
    if (std::fclose(stream_) != 0 && error == 0) {
        error = errno;
    }
    stream_ = nullptr;
    if (temporary_.empty()) {
        return error == 0 ? "" : reason(target_, error);
    }
    if (error == 0 && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        discard();
        return reason(target_, error);
    }
    temporary_.clear();
    releaseTemporary();
    return "";
}

void ReplacingFile::discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
        releaseTemporary();
    }
}
