// What Ranks and SharedOutputFile ask of the MPI library: the interface between the
// tool and the module that links the library (tools/ranks_mpi.cpp), loaded at run
// time. Both sides are built together, from this one header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class RanksBackend {
public:
    enum class Op { Sum, Min, Max };
    // MPI_Finalize.
    virtual ~RanksBackend() = default;
    virtual int rank() const = 0;
    virtual int size() const = 0;
    virtual double initSeconds() const = 0;

    virtual std::int64_t reduce(std::int64_t v, Op op) = 0;
    virtual double reduce(double v, Op op) = 0;
    virtual std::int64_t exclusiveSum(std::int64_t v) = 0;
    // `out` to rank + step, returning what rank - step sent (step +1 or -1); a rank
    // past either end sends and receives nothing.
    virtual std::vector<std::uint8_t> shift(const std::vector<std::uint8_t>& out, int step) = 0;
    virtual std::vector<std::string> gather(const std::string& s) = 0;
    virtual std::string broadcast(const std::string& s, int root) = 0;
    virtual void barrier() = 0;
    [[noreturn]] virtual void abort(int status) = 0;

    // The shared file (MPI-IO), opened for writing by every rank at once. The
    // returned strings are "" or why it failed, in words ("No space left on device").
    virtual std::string openFile(const std::string& path, void*& handle) = 0;
    // Not collective: writes every byte, looping on partial counts.
    virtual std::string writeAt(void* handle, std::uint64_t offset, const void* data,
                                std::size_t bytes) = 0;
    // Collective; the handle is closed (and null) whatever it returns.
    virtual std::string closeFile(void*& handle) = 0;
};

// The module's one entry point: initialises MPI and returns the backend, or null and
// `error` set.
extern "C" RanksBackend* mc_ranks_start(int* argc, char*** argv, std::string* error);
using RanksStart = RanksBackend* (*)(int*, char***, std::string*);
