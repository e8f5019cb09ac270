// The output file of marching-cubes-mesh. While a named temporary exists, the
// signals that end a process politely (interrupt, terminate, hang-up, quit, file size
// limit) remove it first; an unnamed one needs no such care.
#include "tools/output_file.h"

#include "tools/failure.h"
#include "tools/message_text.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one named temporary the process has, for the signal handler.
int pendingFolder = -1;
char pendingName[NAME_MAX + 1] = {};
const int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};
const int signalCount = sizeof cleanupSignals / sizeof cleanupSignals[0];
struct sigaction previousActions[signalCount] = {};

extern "C" void removeTemporaryAndDie(int signal) {
    if (pendingName[0] != '\0') {
        unlinkat(pendingFolder, pendingName, 0);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void guardTemporary(int folder, const std::string& name) {
    pendingFolder = folder;
    std::memcpy(pendingName, name.c_str(), name.size() + 1);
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
    pendingName[0] = '\0';
}

// The path up to its last slash ("/" for the root, "." for a bare name). Not
// std::filesystem's parent_path: that gives "" for a bare name and drops the doubled
// slashes before the last name ("a//b" gives "a", here "a/"), and the messages name
// the folder as the user wrote it.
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

// A fresh name for a temporary beside `base`, hidden, and never longer than a legal
// name may be: a long base is cut to make room for the suffix.
std::string temporaryName(const std::string& base) {
    static std::mt19937 generator{std::random_device{}()};
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix = ".tmp-";
    for (int i = 0; i < 6; ++i) {
        suffix += letters[generator() % (sizeof letters - 1)];
    }
    std::string name = "." + base;
    if (name.size() + suffix.size() > NAME_MAX) {
        name.resize(NAME_MAX - suffix.size());
    }
    return name + suffix;
}

bool isByteInsideCharacter(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::string shownPath(const std::string& path) {
    const std::size_t head = 40;
    const std::size_t tail = 56;
    if (path.size() <= head + tail + 3) {
        return path;
    }
    std::size_t end = head;
    while (end > 0 && isByteInsideCharacter(path[end])) {
        --end;
    }
    std::size_t start = path.size() - tail;
    while (start < path.size() && isByteInsideCharacter(path[start])) {
        ++start;
    }
    return path.substr(0, end) + "..." + path.substr(start);
}

OutputFile::~OutputFile() {
    discard();
}

std::string OutputFile::complaint(int error) const {
    const char* why = error == ENAMETOOLONG ? "the name is too long" : std::strerror(error);
    return "cannot write " + shownPath(path_) + ": " + why;
}

std::string OutputFile::check(const std::string& path) {
    discard();
    path_ = path;
    if (path.empty() || path.back() == '/') {
        return "cannot write " + shownPath(path) + ": it names a folder";
    }
    if (path.size() >= PATH_MAX) {
        return complaint(ENAMETOOLONG);
    }
    struct stat info = {};
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return "cannot write " + shownPath(path) + ": it is a folder";
        }
        return S_ISREG(info.st_mode) ? openReplacement() : openInPlace();
    }
    if (errno == ENOENT) {
        return openReplacement();
    }
    if (errno == ENOTDIR) {
        return "cannot write " + shownPath(path) + ": " + shownPath(folderOf(path)) +
               " is not a folder";
    }
    return complaint(errno);
}

// The kernel opens the path, following links as it does for a shell redirection.
std::string OutputFile::openInPlace() {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int error = errno;
        std::string why = complaint(error);
        struct stat link = {};
        struct stat folder = {};
        if (error == EACCES && lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
            stat(folderOf(path_).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
            (folder.st_mode & S_IWOTH) != 0 && link.st_uid != geteuid() &&
            link.st_uid != folder.st_uid) {
            why += " (the kernel follows no link that another user made in a shared folder)";
        }
        return why;
    }
    struct stat opened = {};
    if (fstat(fd_, &opened) == 0 && S_ISREG(opened.st_mode)) {
        rewrite_ = true;
        for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat info = {};
            const int flags = fcntl(standard, F_GETFL);
            if (standard != fd_ && fstat(standard, &info) == 0 && info.st_dev == opened.st_dev &&
                info.st_ino == opened.st_ino && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
                const int shared = fcntl(standard, F_DUPFD_CLOEXEC, 0);
                if (shared >= 0) {
                    close(fd_);
                    fd_ = shared;
                    rewrite_ = false;
                }
                break;
            }
        }
    }
    stream_ = fdopen(fd_, "wb");
    return stream_ != nullptr ? "" : complaint(errno);
}

std::string OutputFile::openReplacement() {
    base_ = baseOf(path_);
    if (base_.size() > NAME_MAX) {
        return complaint(ENAMETOOLONG);
    }
    const std::string folderName = folderOf(path_);
    folder_ = open(folderName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
        if (errno == ENOENT) {
            return "cannot write " + shownPath(path_) + ": folder " + shownPath(folderName) +
                   " does not exist";
        }
        if (errno == ENOTDIR) {
            return "cannot write " + shownPath(path_) + ": " + shownPath(folderName) +
                   " is not a folder";
        }
        return complaint(errno);
    }
    struct stat old = {};
    targetExisted_ = fstatat(folder_, base_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // A read-only file is not replaced behind its owner's back.
    if (targetExisted_ && faccessat(folder_, base_.c_str(), W_OK, AT_EACCESS) != 0) {
        return complaint(errno);
    }

    if (!namedOnly_) {
        fd_ = openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        // Without unnamed files in this file system (or kernel), a named one serves.
        if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return complaint(errno);
        }
    }
    unnamed_ = fd_ >= 0;
    if (!unnamed_) {
        std::string failed = openNamedTemporary();
        if (!failed.empty()) {
            return failed;
        }
    }
    replacing_ = true;

    // The new file takes the old one's owner, group and permissions, or those a new
    // file would get. Ownership first: a change of owner clears set-id bits.
    mode_t mode = 0;
    if (targetExisted_) {
        mode = old.st_mode & 07777;
        if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
            fchown(fd_, old.st_uid, old.st_gid) != 0) {
            // Without the right to give the file away, the group may still be kept.
            (void)fchown(fd_, uid_t(-1), old.st_gid);
        }
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd_, mode);

    stream_ = fdopen(fd_, "wb");
    return stream_ != nullptr ? "" : complaint(errno);
}

std::string OutputFile::openNamedTemporary() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName(base_);
        fd_ = openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600);
        if (fd_ >= 0) {
            temporary_ = name;
            guardTemporary(folder_, temporary_);
            return "";
        }
        if (errno != EEXIST) {
            return complaint(errno);
        }
    }
    return complaint(EEXIST);
}

bool OutputFile::isTerminal() const {
    return fd_ >= 0 && isatty(fd_) == 1;
}

std::string OutputFile::start() {
    if (stream_ == nullptr) {
        return "cannot write " + shownPath(path_) + ": no file open";
    }
    if (rewrite_ && (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)) {
        return complaint(errno);
    }
    return "";
}

std::string OutputFile::commit() {
    if (stream_ == nullptr) {
        return "cannot write " + shownPath(path_) + ": no file open";
    }
    int error = 0;
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) {
        error = errno != 0 ? errno : EIO;
    } else if (replacing_ && fsync(fd_) != 0) {
        error = errno;
    } else if (rewrite_) {
        // Whatever was longer than the new data goes, even without start().
        const off_t end = lseek(fd_, 0, SEEK_CUR);
        if (end < 0 || ftruncate(fd_, end) != 0) {
            error = errno;
        }
    }
    if (error == 0 && replacing_) {
        std::string failed = putInPlace();
        if (!failed.empty()) {
            discard();
            return failed;
        }
    }
    if (std::fclose(stream_) != 0 && error == 0) {
        error = errno;
    }
    stream_ = nullptr;
    fd_ = -1;
    if (error != 0) {
        discard();
        return complaint(error);
    }
    discard();
    return "";
}

// Gives the complete new file the target's name, in one step that readers see as
// the old file or the new one.
std::string OutputFile::putInPlace() {
    if (!unnamed_) {
        if (renameat(folder_, temporary_.c_str(), folder_, base_.c_str()) != 0) {
            return complaint(errno);
        }
        temporary_.clear();
        releaseTemporary();
        return "";
    }
    // Linking an unnamed file by its descriptor needs a privilege; by its /proc
    // entry it needs none.
    const std::string procEntry = "/proc/self/fd/" + std::to_string(fd_);
    auto linkAs = [&](const std::string& name) {
        if (linkat(fd_, "", folder_, name.c_str(), AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (errno == EEXIST) {
            return EEXIST;
        }
        return linkat(AT_FDCWD, procEntry.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                   ? 0
                   : errno;
    };
    if (!targetExisted_) {
        const int error = linkAs(base_);
        if (error == 0) {
            return "";
        }
        if (error != EEXIST) {
            return complaint(error);
        }
    }
    // A name cannot be linked over an existing one: the file gets a temporary name
    // for the moment between the link and the rename.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName(base_);
        const int error = linkAs(name);
        if (error == EEXIST) {
            continue;
        }
        if (error != 0) {
            return complaint(error);
        }
        temporary_ = name;
        guardTemporary(folder_, temporary_);
        if (renameat(folder_, temporary_.c_str(), folder_, base_.c_str()) != 0) {
            return complaint(errno);
        }
        temporary_.clear();
        releaseTemporary();
        return "";
    }
    return complaint(EEXIST);
}

void OutputFile::discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    } else if (fd_ >= 0) {
        close(fd_);
    }
    stream_ = nullptr;
    fd_ = -1;
    if (!temporary_.empty()) {
        unlinkat(folder_, temporary_.c_str(), 0);
        temporary_.clear();
        releaseTemporary();
    }
    if (folder_ >= 0) {
        close(folder_);
        folder_ = -1;
    }
    replacing_ = unnamed_ = rewrite_ = targetExisted_ = false;
}

Output::Output(const std::string& path) : path_(path) {
    if (path_.empty()) {
        return;
    }
    const std::string complaint = file_.check(path_);
    if (!complaint.empty()) {
        throw Failure(2, complaint);
    }
}

bool Output::isTerminal() const {
    return path_.empty() ? isatty(STDOUT_FILENO) == 1 : file_.isTerminal();
}

void Output::write(const std::function<bool(std::FILE*)>& write) {
    if (path_.empty()) {
        const bool written = write(stdout) && std::fflush(stdout) == 0;
        const int error = errno;
        if (!written) {
            throw Failure(1,
                          std::string("cannot write to standard output: ") + std::strerror(error));
        }
        return;
    }
    std::string complaint = file_.start();
    if (!complaint.empty()) {
        throw Failure(1, complaint);
    }
    if (!write(file_.stream())) {
        const int error = errno;
        file_.discard();
        throw Failure(1, "cannot write " + quoted(path_) + ": " + std::strerror(error));
    }
    complaint = file_.commit();
    if (!complaint.empty()) {
        throw Failure(1, complaint);
    }
}
