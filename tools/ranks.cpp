// The processes of one run. The MPI module is looked for beside the program (the
// build tree) and then where it is installed, <libdir>/marching-cubes reached from the
// program's folder; it is loaded with its symbols global, as Open MPI's own
// components expect to find the library's.
#include "tools/ranks.h"

#include "tools/failure.h"
#include "tools/ranks_backend.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace {

// A variable set to nothing counts as unset, so `PMIX_RANK=` alone does not make a run look
// started by mpirun.
const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

#if MC_HAVE_MPI
std::string programFolder() {
    char path[PATH_MAX] = {};
    // readlink writes no terminating zero; the length it returns bounds the string built below.
    // When the link cannot be read, the current folder stands in.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    std::string whole(path, std::size_t(n));
    const std::size_t slash = whole.find_last_of('/');
    return slash == std::string::npos ? "." : whole.substr(0, slash);
}

std::unique_ptr<RanksBackend> startMpi(int& argc, char**& argv) {
    const std::string folder = programFolder();
    std::string why;
    void* module = nullptr;
    for (const std::string& path :
         {folder + "/" MC_RANKS_MODULE, folder + "/" MC_RANKS_MODULE_INSTALLED}) {
        // A path that is absent leaves `why` empty, which keeps "not installed" apart from a
        // module that is there but fails to load.
        if (access(path.c_str(), F_OK) != 0) {
            continue;
        }
        // RTLD_NOW resolves the module's functions here, so a missing one ends in the Failure
        // below and not in the middle of the work.
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (module == nullptr) {
            const char* error = dlerror();
            why = error != nullptr ? error : path;
            break;
        }
    }
    if (module == nullptr) {
        throw Failure(2, "cannot run under mpirun: " +
                             (why.empty() ? std::string("the module " MC_RANKS_MODULE
                                                        " is not installed beside the program")
                                          : why));
    }
    // The module's handle is not kept or closed: the backend made below runs the module's code
    // until the program exits.
    const auto start = reinterpret_cast<RanksStart>(dlsym(module, "mc_ranks_start"));
    if (start == nullptr) {
        throw Failure(2, "cannot run under mpirun: " MC_RANKS_MODULE " has no entry point");
    }
    std::string error;
    // The caller's own argc and argv are handed over by address, so the module can change them.
    // Null means failure, with the cause in `error`; otherwise the caller owns the backend.
    RanksBackend* backend = start(&argc, &argv, &error);
    if (backend == nullptr) {
        throw Failure(2, "cannot run under mpirun: " + error);
    }
    return std::unique_ptr<RanksBackend>(backend);
}
#endif

} // namespace

bool startedByMpirun() {
    return variable("OMPI_COMM_WORLD_SIZE") != nullptr || variable("PMIX_RANK") != nullptr;
}

// The first successful call decides for the whole run, and later calls ignore their arguments. If
// that first call throws, `made` is still null and the next call tries again.
Ranks& Ranks::world(int& argc, char**& argv) {
    static Ranks* made = nullptr;
    if (made != nullptr) {
        return *made;
    }
    std::unique_ptr<RanksBackend> backend;
    if (startedByMpirun()) {
#if MC_HAVE_MPI
        backend = startMpi(argc, argv);
#else
        (void)argc;
        (void)argv;
        // A size of "4" is refused; "1", or PMIX_RANK alone, goes on as a single process without a
        // backend.
        const char* size = variable("OMPI_COMM_WORLD_SIZE");
        if (size != nullptr && std::atol(size) > 1) {
            throw Failure(2, "built without MPI, so under mpirun each of the " + std::string(size) +
                                 " processes would make the whole mesh: run it as one "
                                 "process, or build it with Open MPI (Debian package "
                                 "libopenmpi-dev)");
        }
#endif
    }
    // Destroyed at exit, after main has returned: MPI_Finalize comes last.
    static Ranks world(std::move(backend));
    made = &world;
    return world;
}

// A null backend stands for a single process, and the methods below then answer as rank 0 of 1.
Ranks::Ranks(std::unique_ptr<RanksBackend> backend) : backend_(std::move(backend)) {}

// Defined where RanksBackend is a complete type, which unique_ptr needs to delete it.
Ranks::~Ranks() = default;

int Ranks::rank() const {
    return backend_ ? backend_->rank() : 0;
}

int Ranks::size() const {
    return backend_ ? backend_->size() : 1;
}

double Ranks::initSeconds() const {
    return backend_ ? backend_->initSeconds() : 0.0;
}

// Alone, the result is 0 and not `v`, because a rank's own value is left out of its sum.
std::int64_t Ranks::exclusiveSum(std::int64_t v) {
    return backend_ ? backend_->exclusiveSum(v) : 0;
}

std::int64_t Ranks::sum(std::int64_t v) {
    return backend_ ? backend_->reduce(v, RanksBackend::Op::Sum) : v;
}

double Ranks::sumDouble(double v) {
    return backend_ ? backend_->reduce(v, RanksBackend::Op::Sum) : v;
}

double Ranks::minimum(double v) {
    return backend_ ? backend_->reduce(v, RanksBackend::Op::Min) : v;
}

double Ranks::maximum(double v) {
    return backend_ ? backend_->reduce(v, RanksBackend::Op::Max) : v;
}

std::int64_t Ranks::minimum(std::int64_t v) {
    return backend_ ? backend_->reduce(v, RanksBackend::Op::Min) : v;
}

std::int64_t Ranks::maximum(std::int64_t v) {
    return backend_ ? backend_->reduce(v, RanksBackend::Op::Max) : v;
}

std::vector<std::uint8_t> Ranks::passUp(const std::vector<std::uint8_t>& toNext) {
    return backend_ ? backend_->shift(toNext, +1) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> Ranks::passDown(const std::vector<std::uint8_t>& toPrevious) {
    return backend_ ? backend_->shift(toPrevious, -1) : std::vector<std::uint8_t>{};
}

// Has to be called by every rank at the same point, failed or not. Each offers its own rank if it
// failed, otherwise size(), and the minimum names the lowest failed rank. With four ranks of which
// 1 and 3 fail, the offers 4, 1, 4, 3 give 1, and all take over rank 1's status and reason. On
// success both stay untouched.
bool Ranks::agree(bool ok, int& status, std::string& reason) {
    if (!backend_) {
        return ok;
    }
    const std::int64_t first =
        backend_->reduce(std::int64_t(ok ? size() : rank()), RanksBackend::Op::Min);
    if (first == size()) {
        return true;
    }
    const int root = int(first);
    // The status travels with the reason, ahead of it.
    const std::string said = backend_->broadcast(std::to_string(status) + " " + reason, root);
    // Only the first space separates: "2 no such file" gives status 2 and "no such file", whose
    // own spaces survive.
    const std::size_t space = said.find(' ');
    status = std::atoi(said.substr(0, space).c_str());
    reason = said.substr(space + 1);
    if (size() > 1) {
        reason = "rank " + std::to_string(root) + ": " + reason;
    }
    return false;
}

std::vector<std::string> Ranks::gather(const std::string& s) {
    return backend_ ? backend_->gather(s) : std::vector<std::string>{s};
}

std::string Ranks::broadcast(const std::string& s) {
    return backend_ ? backend_->broadcast(s, 0) : s;
}

void Ranks::barrier() {
    if (backend_) {
        backend_->barrier();
    }
}

void Ranks::abort(int status) {
    if (backend_) {
        backend_->abort(status);
    }
    // Reached without a backend, or if the backend's abort returns. Static objects are destroyed,
    // but the callers' locals are not.
    std::exit(status);
}
