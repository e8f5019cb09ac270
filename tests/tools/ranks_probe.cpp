// A program for the tests of Ranks and SharedOutputFile, run under mpirun:
//   ranks_probe collectives
//       checks every collective against what it must give on each rank; rank 0
//       prints "collectives of N ranks agree" or each rank its mismatches on
//       standard error (status 1)
//   ranks_probe timing
//       rank 0 prints the longest time any rank spent in MPI_Init_thread
//   ranks_probe write OUTPUT FOLDER [FAILING-RANK [SLEEP-MS]]
//       rank r writes r + 1 bytes '0' + r at the sum of the sizes of the ranks below
//       it, into the shared OUTPUT. FAILING-RANK (-1 for none) fails its stage with a
//       reason; each rank first writes its process id to FOLDER/pid-R and sleeps
//       SLEEP-MS with the temporary open, and at the end its exit status to
//       FOLDER/exit-R. Only rank 0 reports a failure, on one line.
#include "tools/failure.h"
#include "tools/ranks.h"
#include "tools/shared_output.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int collectives(Ranks& ranks) {
    const int r = ranks.rank();
    const int n = ranks.size();
    std::ostringstream wrong;
    auto expect = [&](bool holds, const std::string& what) {
        if (!holds) {
            wrong << "rank " << r << ": " << what << "\n";
        }
    };
    const char* size = std::getenv("OMPI_COMM_WORLD_SIZE");
    expect(size != nullptr && std::atoi(size) == n, "size " + std::to_string(n));
    expect(ranks.parallel(), "not parallel");
    expect(ranks.exclusiveSum(r + 1) == std::int64_t(r) * (r + 1) / 2, "exclusive sum");
    expect(ranks.sum(r + 1) == std::int64_t(n) * (n + 1) / 2, "sum");
    expect(ranks.sumDouble(0.25) == 0.25 * n, "double sum");
    expect(ranks.minimum(double(r) - 0.5) == -0.5, "double minimum");
    expect(ranks.maximum(double(r) + 0.5) == n - 0.5, "double maximum");
    expect(ranks.minimum(std::int64_t(r) - 7) == -7, "minimum");
    expect(ranks.maximum(std::int64_t(r) << 40) == std::int64_t(n - 1) << 40, "maximum");
    // Rank r passes r + 1 bytes of value r each way; rank 0 passes nothing up, so an
    // empty message is covered too.
    const std::vector<std::uint8_t> mine(std::size_t(r == 0 ? 0 : r + 1), std::uint8_t(r));
    const std::vector<std::uint8_t> fromBelow = ranks.passUp(mine);
    const std::vector<std::uint8_t> below(std::size_t(r <= 1 ? 0 : r), std::uint8_t(r - 1));
    expect(fromBelow == below, "pass up");
    const std::vector<std::uint8_t> fromAbove = ranks.passDown(mine);
    const std::vector<std::uint8_t> above(std::size_t(r + 1 < n ? r + 2 : 0), std::uint8_t(r + 1));
    expect(fromAbove == above, "pass down");
    const std::vector<std::string> all = ranks.gather(std::string(std::size_t(r), 'x'));
    expect(all.size() == std::size_t(r == 0 ? n : 0), "gather size");
    for (std::size_t i = 0; i < all.size(); ++i) {
        expect(all[i] == std::string(i, 'x'), "gather " + std::to_string(i));
    }
    expect(ranks.broadcast(r == 0 ? "from rank 0" : "") == "from rank 0", "broadcast");
    int status = 0;
    std::string reason;
    expect(ranks.agree(true, status, reason) && status == 0 && reason.empty(), "agree, all ok");
    // Every rank from 1 up fails, each with its own status: rank 1's wins.
    status = 10 + r;
    reason = "failed " + std::to_string(r);
    const bool agreed = ranks.agree(r == 0, status, reason);
    const bool several = n > 1;
    expect(agreed == !several, "agree with failures");
    expect(!several || (status == 11 && reason == "rank 1: failed 1"),
           "agreed failure " + std::to_string(status) + " " + reason);
    ranks.barrier();
    const std::string mismatches = wrong.str();
    std::cerr << mismatches;
    int failed = 0;
    std::string none;
    if (!ranks.agree(mismatches.empty(), failed, none)) {
        return 1;
    }
    if (r == 0) {
        std::cout << "collectives of " << n << " ranks agree\n";
    }
    return 0;
}

void writeNumber(const std::string& path, long value) {
    std::ofstream(path) << value << "\n";
}

int write(Ranks& ranks, const std::string& output, const std::string& folder, int failing,
          int sleepMs) {
    const int r = ranks.rank();
    SharedOutputFile file(ranks, output);
    writeNumber(folder + "/pid-" + std::to_string(r), long(getpid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    const std::string bytes(std::size_t(r + 1), char('0' + r));
    const std::int64_t offset = ranks.exclusiveSum(std::int64_t(bytes.size()));
    std::string reason = file.writeAt(std::uint64_t(offset), bytes.data(), bytes.size());
    int status = 1;
    bool ok = reason.empty();
    if (r == failing) {
        ok = false;
        status = 3;
        reason = "the probe fails here on purpose";
    }
    if (!ranks.agree(ok, status, reason)) {
        file.discard();
        throw Failure(status, reason);
    }
    file.commit();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int rank = 0;
    int status = 0;
    std::string folder;
    try {
        Ranks& ranks = Ranks::world(argc, argv);
        rank = ranks.rank();
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 1 && args[0] == "collectives") {
            return collectives(ranks);
        }
        if (args.size() == 1 && args[0] == "timing") {
            const double slowest = ranks.maximum(ranks.initSeconds());
            if (rank == 0) {
                std::cout << "MPI_Init_thread took up to " << slowest << " s on " << ranks.size()
                          << " ranks\n";
            }
            return 0;
        }
        if (args.size() >= 3 && args[0] == "write") {
            folder = args[2];
            status = write(ranks, args[1], folder, args.size() > 3 ? std::stoi(args[3]) : -1,
                           args.size() > 4 ? std::stoi(args[4]) : 0);
        } else {
            std::cerr
                << "usage: ranks_probe collectives | timing | write OUTPUT FOLDER [RANK [MS]]\n";
            return 2;
        }
    } catch (const Failure& failure) {
        if (rank == 0) {
            std::cerr << "ranks_probe: " << failure.what() << "\n";
        }
        status = failure.status;
    }
    if (!folder.empty()) {
        writeNumber(folder + "/exit-" + std::to_string(rank), status);
    }
    return status;
}
