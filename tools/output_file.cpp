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
#include <linux/openat2.h>
#include <new>
#include <random>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// A folder by the kernel's own name for it, which holds no link: a link met on the
// way there was put in since, and is not followed. Kernels without openat2 open the
// name as it is (the caller checks what it finds there).
int openFolderWithoutLinks(const std::string& path) {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int folder = int(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (folder < 0 && errno == ENOSYS) {
        return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return folder;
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

std::string OutputFile::heldNote(int fd) const {
    struct stat info = {};
    if (!rewrite_ || !started_ || fd < 0 || fstat(fd, &info) != 0) {
        return "";
    }
    return " (written in place: its old content is lost, and it holds the first " +
           std::to_string(info.st_size) + " bytes of the new output)";
}

bool OutputFile::target(dev_t& device, ino_t& inode) const {
    device = targetDevice_;
    inode = targetInode_;
    return hasTarget_;
}

std::string OutputFile::temporaryPath() const {
    return temporary_.empty() || rewrite_ ? "" : folderOf(path_) + "/" + temporary_;
}

void OutputFile::setTarget(const struct stat& info) {
    hasTarget_ = true;
    targetDevice_ = info.st_dev;
    targetInode_ = info.st_ino;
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
    if (fstat(fd_, &opened) == 0) {
        setTarget(opened);
    }
    if (hasTarget_ && S_ISREG(opened.st_mode)) {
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
        if (rewrite_ && replaceTarget(opened)) {
            rewrite_ = false;
        }
    }
    stream_ = fdopen(fd_, "wb");
    return stream_ != nullptr ? "" : complaint(errno);
}

// The file the kernel opened through a link (`opened`, open as fd_) is replaced as a
// file named directly is, where its folder allows that. Its name is the kernel's own
// (/proc/self/fd), so no link is followed here, and the name is trusted only while it
// leads to the very file opened. False, with fd_ still open to write in place, where
// that cannot be: no such name (a file deleted, or out of this process's view), a
// folder where no new file may be made, or a sticky folder in which only the file's
// or the folder's owner may replace it.
bool OutputFile::replaceTarget(const struct stat& opened) {
    const std::string entry = "/proc/self/fd/" + std::to_string(fd_);
    char name[PATH_MAX] = {};
    const ssize_t n = readlink(entry.c_str(), name, sizeof name - 1);
    if (n <= 0 || n >= ssize_t(sizeof name - 1) || name[0] != '/') {
        return false;
    }
    const std::string where(name, std::size_t(n));
    const int folder = openFolderWithoutLinks(folderOf(where));
    if (folder < 0) {
        return false;
    }
    const std::string base = baseOf(where);
    struct stat there = {};
    struct stat folderInfo = {};
    const uid_t me = geteuid();
    if (fstatat(folder, base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(there.st_mode) || there.st_dev != opened.st_dev || there.st_ino != opened.st_ino ||
        fstat(folder, &folderInfo) != 0 ||
        ((folderInfo.st_mode & S_ISVTX) != 0 && me != 0 && there.st_uid != me &&
         folderInfo.st_uid != me)) {
        close(folder);
        return false;
    }
    const int inPlace = fd_;
    fd_ = -1;
    folder_ = folder;
    base_ = base;
    if (!openTemporary(&there).empty()) {
        close(folder_);
        folder_ = -1;
        base_.clear();
        fd_ = inPlace;
        return false;
    }
    close(inPlace);
    targetExisted_ = true;
    return true;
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
    if (targetExisted_) {
        setTarget(old);
    }
    std::string failed = openTemporary(targetExisted_ ? &old : nullptr);
    if (!failed.empty()) {
        return failed;
    }
    stream_ = fdopen(fd_, "wb");
    return stream_ != nullptr ? "" : complaint(errno);
}

// The new file, in folder_ beside base_, with the owner, group and permissions of
// `old` (the file it replaces), or those a new file gets when there is none. On
// failure fd_ is -1 and no temporary is left.
std::string OutputFile::openTemporary(const struct stat* old) {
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
    if (old != nullptr) {
        mode = old->st_mode & 07777;
        if ((old->st_uid != geteuid() || old->st_gid != getegid()) &&
            fchown(fd_, old->st_uid, old->st_gid) != 0) {
            // Without the right to give the file away, the group may still be kept.
            (void)fchown(fd_, uid_t(-1), old->st_gid);
        }
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd_, mode);
    return "";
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
    if (rewrite_) {
        // From here on a failure costs the old content, and says so.
        started_ = true;
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
            return complaint(errno);
        }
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
    if (error != 0) {
        const std::string note = discard();
        return complaint(error) + note;
    }
    // Flushed: closing writes nothing more, so a file rewritten in place holds now
    // what it will.
    const std::string note = heldNote(fd_);
    if (std::fclose(stream_) != 0) {
        error = errno;
    }
    stream_ = nullptr;
    fd_ = -1;
    discard();
    return error == 0 ? "" : complaint(error) + note;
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

std::string OutputFile::discard() {
    // A file rewritten in place is measured once closed, when the stream has written
    // what it still held.
    const int probe = rewrite_ && started_ && fd_ >= 0 ? fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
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
    const std::string note = heldNote(probe);
    if (probe >= 0) {
        close(probe);
    }
    replacing_ = unnamed_ = rewrite_ = targetExisted_ = started_ = hasTarget_ = false;
    return note;
}

Output::Output(const std::string& path, const std::vector<std::string>& inputs) : path_(path) {
    // The inputs are looked at before the output is opened, which may create the
    // target of a dangling link: a file made then is no input.
    struct Input {
        const std::string* path;
        struct stat info;
    };
    std::vector<Input> found;
    for (const std::string& input : inputs) {
        Input in = {&input, {}};
        if (stat(input.c_str(), &in.info) == 0) {
            found.push_back(in);
        }
    }
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
    if (path_.empty()) {
        struct stat info = {};
        known = fstat(STDOUT_FILENO, &info) == 0;
        device = info.st_dev;
        inode = info.st_ino;
    } else {
        const std::string complaint = file_.check(path_);
        if (!complaint.empty()) {
            throw Failure(2, complaint);
        }
        known = file_.target(device, inode);
    }
    for (const Input& in : found) {
        if (!known || in.info.st_dev != device || in.info.st_ino != inode) {
            continue;
        }
        file_.discard();
        const std::string output =
            path_.empty() ? "cannot write to standard output" : "cannot write " + shownPath(path_);
        throw Failure(2, output + ": " +
                             (in.path == &inputs.front()
                                  ? "it is the input " + shownPath(*in.path)
                                  : "it is " + shownPath(*in.path) + ", which the input " +
                                        shownPath(inputs.front()) + " reads"));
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
    bool written = false;
    try {
        written = write(file_.stream());
    } catch (const std::bad_alloc&) {
        // Running out of memory is refused as any other run's (status 2, the old file
        // kept), unless a file written in place has lost its old content already: that
        // is a write that failed part way, and the line says what it cost.
        const std::string lost = file_.discard();
        if (lost.empty()) {
            throw;
        }
        throw Failure(1, "not enough memory to write " + quoted(path_) + lost);
    }
    if (!written) {
        const int error = errno;
        const std::string lost = file_.discard();
        throw Failure(1, "cannot write " + quoted(path_) + ": " + std::strerror(error) + lost);
    }
    complaint = file_.commit();
    if (!complaint.empty()) {
        throw Failure(1, complaint);
    }
}
