// The MPI side of Ranks and SharedOutputFile, built as a module of its own that only
// a process started by mpirun loads. Communication errors end the run (MPI's default
// handler on the world); file errors are returned, in words, for the caller to report.
#include "tools/ranks_backend.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mpi.h>

namespace {

// The most elements one call moves: MPI counts are ints.
constexpr std::size_t chunk = std::size_t(1) << 30;

// The switch names each operation and has no default; Max breaks out to the return below it, which
// leaves the function with a value on every path.
MPI_Op opOf(RanksBackend::Op op) {
    switch (op) {
    case RanksBackend::Op::Sum:
        return MPI_SUM;
    case RanksBackend::Op::Min:
        return MPI_MIN;
    case RanksBackend::Op::Max:
        break;
    }
    return MPI_MAX;
}

// A file error in the words strerror would use for the same cause.
std::string fileError(int code) {
    // MPI libraries return codes of their own, so the code is first reduced to its standard class.
    // Starting from MPI_ERR_OTHER, a code that cannot be classified falls through to the last
    // line, the general input/output error.
    int kind = MPI_ERR_OTHER;
    MPI_Error_class(code, &kind);
    if (kind == MPI_ERR_NO_SPACE) {
        return "No space left on device";
    }
    if (kind == MPI_ERR_QUOTA) {
        return "Disk quota exceeded";
    }
    if (kind == MPI_ERR_ACCESS || kind == MPI_ERR_READ_ONLY) {
        return "Permission denied";
    }
    if (kind == MPI_ERR_NO_SUCH_FILE) {
        return "No such file or directory";
    }
    return "Input/output error";
}

// Holds MPI for the life of the object: it is made once MPI is initialised, and destroying it
// finalises MPI, so no method may be called after that. The tags keep message kinds apart: 0 and 1
// are the size and the bytes of shift, 2 and 3 the length and the bytes of gather.
class MpiBackend final : public RanksBackend {
public:
    MpiBackend(int rank, int size, double seconds) : rank_(rank), size_(size), seconds_(seconds) {}
    ~MpiBackend() override { MPI_Finalize(); }

    int rank() const override { return rank_; }
    int size() const override { return size_; }
    double initSeconds() const override { return seconds_; }

    // Collective: every rank must call it with the same operation, and each gets the same kind of
    // result back. The 64-bit type passed to MPI has to match the C++ type of v, hence one
    // overload for integers and one for doubles.
    std::int64_t reduce(std::int64_t v, Op op) override {
        std::int64_t result = 0;
        MPI_Allreduce(&v, &result, 1, MPI_INT64_T, opOf(op), MPI_COMM_WORLD);
        return result;
    }
    double reduce(double v, Op op) override {
        double result = 0.0;
        MPI_Allreduce(&v, &result, 1, MPI_DOUBLE, opOf(op), MPI_COMM_WORLD);
        return result;
    }
    // With the values 5, 3 and 4 on ranks 0, 1 and 2, the results are 0, 5 and 8: where each
    // rank's part starts when the parts are laid end to end.
    std::int64_t exclusiveSum(std::int64_t v) override {
        std::int64_t result = 0;
        MPI_Exscan(&v, &result, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
        // MPI leaves rank 0's result undefined.
        return rank_ == 0 ? 0 : result;
    }

    // Works in two rounds: neighbours first swap sizes, so that the receiver can allocate, then
    // the bytes travel in pieces of at most 2^30. Every rank must call it with the same step, or a
    // neighbour waits for a message that never comes.
    std::vector<std::uint8_t> shift(const std::vector<std::uint8_t>& out, int step) override {
        // MPI_PROC_NULL stands for a neighbour past either end; a transfer with it completes at
        // once and moves nothing. With three ranks and step +1, rank 0 sends to 1 and receives
        // from nobody, and rank 2 receives from 1 and sends to nobody.
        const int to = rank_ + step >= 0 && rank_ + step < size_ ? rank_ + step : MPI_PROC_NULL;
        const int from = rank_ - step >= 0 && rank_ - step < size_ ? rank_ - step : MPI_PROC_NULL;
        // A rank without a receiver announces 0 whatever `out` holds, and the same 0 keeps the
        // send loop below from running.
        std::uint64_t sending = to == MPI_PROC_NULL ? 0 : out.size();
        std::uint64_t coming = 0;
        // Send and receive are one call because every rank does both at the same moment; blocking
        // sends followed by receives could leave the ranks waiting on each other.
        MPI_Sendrecv(&sending, 1, MPI_UINT64_T, to, 0, &coming, 1, MPI_UINT64_T, from, 0,
                     MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        std::vector<std::uint8_t> in(from == MPI_PROC_NULL ? 0 : std::size_t(coming));
        // Every piece posted at once: the two directions' sizes differ, so their
        // piece counts need not match.
        std::vector<MPI_Request> requests;
        // `in` already has its final size, so the addresses given to MPI stay valid until the
        // wait. Pieces share tag 1 and need no number: MPI matches messages of one sender and tag
        // in the order they were sent. 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB.
        for (std::size_t at = 0; at < in.size(); at += chunk) {
            requests.emplace_back();
            MPI_Irecv(in.data() + at, int(std::min(chunk, in.size() - at)), MPI_BYTE, from, 1,
                      MPI_COMM_WORLD, &requests.back());
        }
        for (std::size_t at = 0; at < sending; at += chunk) {
            requests.emplace_back();
            MPI_Isend(out.data() + at, int(std::min<std::size_t>(chunk, sending - at)), MPI_BYTE,
                      to, 1, MPI_COMM_WORLD, &requests.back());
        }
        // Neither `in` nor `out` may be touched or freed before this returns. With no bytes either
        // way the list is empty and the wait ends at once.
        MPI_Waitall(int(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
        return in;
    }

    // Rank 0 takes the strings from rank 1 upwards, naming the sender each time, so the result is
    // in rank order whichever message arrives first. The other ranks return an empty list.
    std::vector<std::string> gather(const std::string& s) override {
        std::vector<std::string> all;
        if (rank_ != 0) {
            sendTo(0, s);
            return all;
        }
        all.push_back(s);
        for (int from = 1; from < size_; ++from) {
            all.push_back(receiveFrom(from));
        }
        return all;
    }

    // The length goes first, so that the other ranks can size their string before the bytes
    // arrive; what they passed as `s` is ignored. All ranks then hold strings of equal size and so
    // make the same number of MPI_Bcast calls, which a collective operation requires. An empty
    // string needs the length alone.
    std::string broadcast(const std::string& s, int root) override {
        std::uint64_t length = s.size();
        MPI_Bcast(&length, 1, MPI_UINT64_T, root, MPI_COMM_WORLD);
        std::string result = rank_ == root ? s : std::string(std::size_t(length), '\0');
        for (std::size_t at = 0; at < result.size(); at += chunk) {
            MPI_Bcast(&result[at], int(std::min(chunk, result.size() - at)), MPI_BYTE, root,
                      MPI_COMM_WORLD);
        }
        return result;
    }

    void barrier() override { MPI_Barrier(MPI_COMM_WORLD); }

    void abort(int status) override {
        MPI_Abort(MPI_COMM_WORLD, status);
        // Reached only if MPI_Abort returns. It keeps the promise of [[noreturn]], and _Exit runs
        // no destructors or exit handlers, so MPI_Finalize cannot be entered from here and wait
        // for the other ranks.
        std::_Exit(status);
    }

    // Collective. The mode has no MPI_MODE_CREATE, so the file must exist before the ranks open
    // it. Failures come back as codes, since MPI's default handler for files returns errors,
    // unlike the one for communicators.
    std::string openFile(const std::string& path, void*& handle) override {
        MPI_File file = MPI_FILE_NULL;
        const int code =
            MPI_File_open(MPI_COMM_WORLD, path.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL, &file);
        if (code != MPI_SUCCESS) {
            handle = nullptr;
            return fileError(code);
        }
        // The MPI_File is kept on the heap so that callers can hold it as a plain pointer without
        // knowing MPI's types; closeFile frees it.
        handle = new MPI_File(file);
        return "";
    }

    std::string writeAt(void* handle, std::uint64_t offset, const void* data,
                        std::size_t bytes) override {
        MPI_File file = *static_cast<MPI_File*>(handle);
        const auto* from = static_cast<const char*>(data);
        while (bytes > 0) {
            MPI_Status status;
            // Taking the minimum before the cast keeps the count within an int, however many bytes
            // are left.
            const int count = int(std::min(bytes, chunk));
            const int code =
                MPI_File_write_at(file, MPI_Offset(offset), from, count, MPI_BYTE, &status);
            if (code != MPI_SUCCESS) {
                return fileError(code);
            }
            int written = 0;
            MPI_Get_count(&status, MPI_BYTE, &written);
            // A write that succeeds but moves nothing, or whose count MPI cannot give
            // (MPI_UNDEFINED is negative), would otherwise repeat for ever or step backwards.
            if (written <= 0) {
                return "Input/output error";
            }
            from += written;
            offset += std::uint64_t(written);
            bytes -= std::size_t(written);
        }
        return "";
    }

    // Closing is collective, so every rank that holds the file open must come here. A null handle
    // returns at once without any MPI call, which makes a second close harmless.
    std::string closeFile(void*& handle) override {
        if (handle == nullptr) {
            return "";
        }
        auto* file = static_cast<MPI_File*>(handle);
        const int code = MPI_File_close(file);
        delete file;
        handle = nullptr;
        return code == MPI_SUCCESS ? "" : fileError(code);
    }

private:
    // The sending half of gather; receiveFrom must mirror it step by step: the length under tag 2,
    // then pieces of the same size under tag 3. An empty string sends its length and no piece.
    void sendTo(int to, const std::string& s) {
        std::uint64_t length = s.size();
        MPI_Send(&length, 1, MPI_UINT64_T, to, 2, MPI_COMM_WORLD);
        for (std::size_t at = 0; at < s.size(); at += chunk) {
            MPI_Send(s.data() + at, int(std::min(chunk, s.size() - at)), MPI_BYTE, to, 3,
                     MPI_COMM_WORLD);
        }
    }
    std::string receiveFrom(int from) {
        std::uint64_t length = 0;
        MPI_Recv(&length, 1, MPI_UINT64_T, from, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        std::string s(std::size_t(length), '\0');
        for (std::size_t at = 0; at < s.size(); at += chunk) {
            MPI_Recv(&s[at], int(std::min(chunk, s.size() - at)), MPI_BYTE, from, 3, MPI_COMM_WORLD,
                     MPI_STATUS_IGNORE);
        }
        return s;
    }

    int rank_;
    int size_;
    double seconds_;
};

} // namespace

// The caller owns the returned backend, and deleting it finalises MPI. On failure the result is
// null.
extern "C" RanksBackend* mc_ranks_start(int* argc, char*** argv, std::string* error) {
    const auto started = std::chrono::steady_clock::now();
    int provided = MPI_THREAD_SINGLE;
    if (MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
        *error = "MPI could not be initialised";
        return nullptr;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The thread levels are ordered integers, so a library that grants more than was asked for
    // passes too. MPI is already running at this point and no backend will exist to finalise it,
    // hence the call here.
    if (provided < MPI_THREAD_FUNNELED) {
        MPI_Finalize();
        *error = "the MPI library cannot be called from a threaded program";
        return nullptr;
    }
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return new MpiBackend(rank, size, seconds);
}
