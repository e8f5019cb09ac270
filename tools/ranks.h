// The processes of one run: this one alone, or the ranks mpirun started.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RanksBackend;

// Every rank of a run calls the collective operations below, in the same order; a
// world of one answers them itself, without any MPI call, with the identity result.
// Under mpirun the MPI library does the work. It lives in a module of its own
// (mc-ranks-mpi.so), loaded only by a process that mpirun started, so that a run as
// one process does not pay for loading the MPI libraries.
class Ranks {
public:
    // The processes of this run, made on the first call: MPI initialised
    // (MPI_Init_thread, MPI_THREAD_FUNNELED: only the main thread calls MPI) when
    // mpirun started the process and the build has MPI, otherwise a world of one.
    // Throws Failure (status 2) when mpirun started several processes of a build
    // without MPI, each of which would make the whole mesh on its own, or when the
    // MPI module cannot be loaded.
    static Ranks& world(int& argc, char**& argv);
    Ranks(const Ranks&) = delete;
    Ranks& operator=(const Ranks&) = delete;
    // MPI_Finalize, under mpirun.
    ~Ranks();

    int rank() const;
    int size() const;
    // True under mpirun, even with one process: the output is then written as a
    // shared file.
    bool parallel() const { return backend_ != nullptr; }
    // The seconds MPI_Init_thread took (0 for a world of one).
    double initSeconds() const;

    // The sum of v over the ranks below this one (0 on rank 0): MPI_Exscan.
    std::int64_t exclusiveSum(std::int64_t v);
    // Over every rank (MPI_Allreduce).
    std::int64_t sum(std::int64_t v);
    double sumDouble(double v);
    double minimum(double v);
    double maximum(double v);
    std::int64_t minimum(std::int64_t v);
    std::int64_t maximum(std::int64_t v);

    // The seam exchange: bytes to the next rank, returning what the previous one sent
    // (empty on rank 0) ...
    std::vector<std::uint8_t> passUp(const std::vector<std::uint8_t>& toNext);
    // ... and bytes to the previous rank, returning what the next one sent (empty on
    // the last). What the first rank passes down, or the last up, goes nowhere.
    std::vector<std::uint8_t> passDown(const std::vector<std::uint8_t>& toPrevious);

    // The end of a stage: every rank says whether it failed (ok false), with its exit
    // status and one-line reason. True when none failed. Otherwise false on every
    // rank, with `reason` and `status` those of the lowest failing rank, the reason
    // prefixed "rank N: " when there are several ranks.
    bool agree(bool ok, int& status, std::string& reason);
    // Every rank's string, in rank order, on rank 0; {} on the others.
    std::vector<std::string> gather(const std::string& s);
    // Rank 0's string, on every rank.
    std::string broadcast(const std::string& s);
    void barrier();
    // Ends every rank of the run at once (MPI_Abort), for a failure that the others
    // cannot be told of in order; a world of one exits.
    [[noreturn]] void abort(int status);

    // The library's side, for the shared output file; null for a world of one.
    RanksBackend* backend() { return backend_.get(); }

private:
    explicit Ranks(std::unique_ptr<RanksBackend> backend);
    std::unique_ptr<RanksBackend> backend_;
};

// True when mpirun started this process (Open MPI's or PMIx's rank variables are
// set), whether or not the build has MPI.
bool startedByMpirun();
