// The output file that every rank of a run under mpirun writes its part of.
#pragma once

#include "tools/output_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Ranks;

// Rank 0 checks -o as Output does, and makes a fresh named temporary beside it (a
// hidden name made from the output's, with the old file's owner, group and
// permissions); every rank opens that with MPI-IO and writes its bytes at its own
// offsets. MPI-IO does not truncate what it opens, which is why the file is always a
// new one: the ranks' ranges must tile it exactly. commit() gives it the output's
// name; a run that fails anywhere, on any rank, leaves the old file as it was and no
// temporary behind. Every rank removes the temporary on SIGTERM, SIGINT or SIGHUP
// (mpirun sends SIGTERM to the others when one rank dies) before the signal ends it.
//
// Only a run under mpirun uses it (Ranks::parallel()); a run as one process keeps
// Output. What can only be written in order (standard output, a device, a pipe, a
// link) is refused. The constructor, commit() and discard() are collective.
class SharedOutputFile {
public:
    // Throws Failure (status 2) on every rank when the path is refused or the
    // temporary cannot be opened, with rank 0's one-line complaint. `inputs`: the
    // files the run reads, as for Output; an output that is one of them is refused.
    SharedOutputFile(Ranks& ranks, const std::string& path,
                     const std::vector<std::string>& inputs = {});
    SharedOutputFile(const SharedOutputFile&) = delete;
    SharedOutputFile& operator=(const SharedOutputFile&) = delete;
    // Not collective: an uncommitted temporary is removed (by whichever rank gets
    // here), without closing the shared handle, which would need every rank.
    ~SharedOutputFile();

    // This rank's bytes at `offset` (MPI_File_write_at, looping on partial counts).
    // Returns "" or the complaint ("cannot write PATH: No space left on device"); the
    // first failure is kept, and fails the commit.
    std::string writeAt(std::uint64_t offset, const void* data, std::size_t bytes);
    // Every rank closes the file and says whether its writes succeeded; when all did,
    // rank 0 syncs the file and renames it onto the output. Otherwise, or when that
    // fails, the temporary is removed and Failure thrown on every rank: status 1,
    // with the lowest failing rank's complaint ("rank N: " ahead when several ranks).
    void commit();
    // Drops the file on every rank (rank 0 removes it): for a run that failed
    // elsewhere, once the ranks have agreed on that.
    void discard();

    // The temporary's path while it exists (for tests and messages).
    const std::string& temporaryPath() const { return temporary_; }

private:
    void drop();

    Ranks& ranks_;
    std::string path_;
    std::string temporary_;
    OutputFile file_; // rank 0's: checks, owner and mode, sync and rename
    void* handle_ = nullptr;
    std::string failed_;
};
