// The shared output file. Rank 0's part is an OutputFile with a named temporary, which
// guards its temporary against signals itself; the other ranks keep the temporary's
// path in a static buffer for their own handler, which may only make
// async-signal-safe calls.
#include "tools/shared_output.h"

#include "tools/failure.h"
#include "tools/ranks.h"
#include "tools/ranks_backend.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An empty path means that nothing is guarded; the handler and release both test for it. There is
// one buffer, so a process guards one temporary at a time.
char guardedPath[PATH_MAX] = {};
const int guardedSignals[] = {SIGTERM, SIGINT, SIGHUP};
// What each signal did before guard, at the same index as in guardedSignals.
struct sigaction previous[sizeof guardedSignals / sizeof guardedSignals[0]] = {};

// Removes the temporary, then lets the signal act as if it had never been caught: the default
// action is put back and the signal raised again, so whoever waits for the process sees it killed
// by that signal. The signal is blocked while its handler runs, so the raised one takes effect on
// return.
extern "C" void unlinkTemporaryAndDie(int signal) {
    if (guardedPath[0] != '\0') {
        unlink(guardedPath);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void guard(const std::string& path) {
    // A path that does not fit with its closing zero is left unguarded, as a cut-off path could
    // name another file.
    if (path.size() >= sizeof guardedPath) {
        return;
    }
    // The path is complete before any handler is installed, so the handler never finds half of it.
    std::memcpy(guardedPath, path.c_str(), path.size() + 1);
    struct sigaction action = {};
    action.sa_handler = unlinkTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof guardedSignals / sizeof guardedSignals[0]; ++i) {
        sigaction(guardedSignals[i], nullptr, &previous[i]);
        // A signal that was being ignored stays ignored, as SIGHUP is under nohup; catching it
        // would end a run meant to survive it.
        if (previous[i].sa_handler != SIG_IGN) {
            sigaction(guardedSignals[i], &action, nullptr);
        }
    }
}

// Undoes guard. The test makes it harmless on rank 0, which never calls guard, and on a second
// call; without it, settings that were never saved would be installed.
void release() {
    if (guardedPath[0] == '\0') {
        return;
    }
    for (std::size_t i = 0; i < sizeof guardedSignals / sizeof guardedSignals[0]; ++i) {
        sigaction(guardedSignals[i], &previous[i], nullptr);
    }
    guardedPath[0] = '\0';
}

// Rank 0's checks of -o: "" and the temporary made, or the complaint.
std::string check(OutputFile& file, const std::string& path,
                  const std::vector<std::string>& inputs) {
    const std::string refusal = ": under mpirun, -o must name a regular file";
    if (path.empty()) {
        return "cannot write to standard output" + refusal;
    }
    struct stat info = {};
    // lstat looks at the name itself, so a symbolic link is refused here as well as a device or a
    // pipe. A path that does not exist yet passes, and directories are left to the check below.
    if (!path.empty() && path.back() != '/' && lstat(path.c_str(), &info) == 0 &&
        !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        return "cannot write " + shownPath(path) + refusal;
    }
    std::string complaint = file.check(path);
    if (!complaint.empty()) {
        return complaint;
    }
    dev_t device = 0;
    ino_t inode = 0;
    // Device and inode are compared, not names, so an input is recognised under another spelling
    // of its path or through a hard link. The temporary already exists by now and has to be
    // discarded before the complaint is returned.
    if (file.target(device, inode)) {
        for (const std::string& input : inputs) {
            struct stat in = {};
            if (stat(input.c_str(), &in) == 0 && in.st_dev == device && in.st_ino == inode) {
                file.discard();
                // The first input is the volume itself and the rest are files it names, so the
                // position in the list picks the wording.
                return "cannot write " + shownPath(path) + ": " +
                       (&input == &inputs.front()
                            ? "it is the input " + shownPath(input)
                            : "it is " + shownPath(input) + ", which the input " +
                                  shownPath(inputs.front()) + " reads");
            }
        }
    }
    return file.temporaryPath().empty() ? "cannot write " + shownPath(path) + ": no temporary" : "";
}

} // namespace

// Collective. Rank 0 checks the path and makes the temporary, tells the others its name or the
// complaint, and then all open it together. Either every rank ends up with the file open or every
// rank throws a Failure with the same reason.
SharedOutputFile::SharedOutputFile(Ranks& ranks, const std::string& path,
                                   const std::vector<std::string>& inputs)
    : ranks_(ranks), path_(path), file_(OutputFile::Temporary::Named) {
    // The first byte tells a complaint (!) from the temporary's path (/).
    std::string said;
    if (ranks_.rank() == 0) {
        const std::string complaint = check(file_, path, inputs);
        // Named from the root: a rank may run in another folder (mpirun --wdir).
        std::string temporary = file_.temporaryPath();
        char here[PATH_MAX] = {};
        if (complaint.empty() && temporary[0] != '/' && getcwd(here, sizeof here) != nullptr) {
            temporary = std::string(here) + "/" + temporary;
        }
        // The marker is added even to a path that starts with a slash: "/data/t" travels as
        // "//data/t", and dropping one character below gives it back.
        said = complaint.empty() ? "/" + temporary : "!" + complaint;
    }
    said = ranks_.broadcast(said);
    if (said.empty() || said[0] == '!') {
        throw Failure(2, said.empty() ? "cannot write " + shownPath(path) : said.substr(1));
    }
    temporary_ = said.substr(1);
    if (ranks_.rank() != 0) {
        guard(temporary_);
    }
    // The open comes after the broadcast because it needs every rank and a file that exists. Its
    // result is local, so agree follows to spread a failure seen by one rank to all.
    const std::string error = ranks_.backend()->openFile(temporary_, handle_);
    int status = 2;
    std::string reason = "cannot write " + shownPath(path_) + ": " + error;
    if (!ranks_.agree(error.empty(), status, reason)) {
        // A handle opened where another rank's open failed cannot be closed without
        // that rank: it is left to MPI_Finalize.
        handle_ = nullptr;
        // A constructor that throws gets no destructor call, so the cleaning up is done here.
        drop();
        throw Failure(status, reason);
    }
}

// Acts only when neither commit nor discard has run, as both clear temporary_. It makes no
// collective call: during an exception this rank may be alone here, and would wait for the others.
SharedOutputFile::~SharedOutputFile() {
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        drop();
    }
}

// Not collective, so a failure stays on this rank until commit. The first error is kept and
// returned by every later call, which then writes nothing.
std::string SharedOutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t bytes) {
    if (!failed_.empty()) {
        return failed_;
    }
    const std::string error = handle_ == nullptr
                                  ? "no file open"
                                  : ranks_.backend()->writeAt(handle_, offset, data, bytes);
    if (!error.empty()) {
        failed_ = "cannot write " + shownPath(path_) + ": " + error;
    }
    return failed_;
}

// Collective, and every rank must call it even after a failed write, since both the close and
// agree wait for all. The order matters: close, agree that every part was written, and only then
// let rank 0 commit the file.
void SharedOutputFile::commit() {
    const std::string closed = ranks_.backend()->closeFile(handle_);
    if (failed_.empty() && !closed.empty()) {
        failed_ = "cannot write " + shownPath(path_) + ": " + closed;
    }
    int status = 1;
    // If some rank failed, agree replaces both values, so all ranks throw the same status and
    // reason.
    std::string reason = failed_;
    if (!ranks_.agree(failed_.empty(), status, reason)) {
        drop();
        throw Failure(status, reason);
    }
    std::string complaint = ranks_.rank() == 0 ? file_.commit() : "";
    // The others wait here until rank 0 has finished its commit, so no rank returns before the
    // outcome is known.
    complaint = ranks_.broadcast(complaint);
    // Cleared so that the destructor does not unlink the name.
    temporary_.clear();
    release();
    if (!complaint.empty()) {
        throw Failure(1, complaint);
    }
}

// Collective through the close, whose result is ignored because the file is being thrown away.
void SharedOutputFile::discard() {
    ranks_.backend()->closeFile(handle_);
    drop();
}

// The local part of giving up, without any MPI call, so a rank may do it alone. It may be
// repeated: an empty temporary_ and an empty guard leave the destructor and release nothing to do.
void SharedOutputFile::drop() {
    file_.discard();
    temporary_.clear();
    release();
}
