// mpirun, started the one way the tests start it.
#include "tests/tools/mpi_launch.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

std::string mpiMissing() {
#ifdef MC_MPIRUN
    return access(MC_MPIRUN, X_OK) == 0 ? "" : "mpirun is not at " MC_MPIRUN;
#else
    return "the build has no MPI (Debian packages libopenmpi-dev openmpi-bin)";
#endif
}

std::vector<std::string> mpirunCommand(int ranks, const std::string& program,
                                       const std::vector<std::string>& args) {
#ifdef MC_MPIRUN
    std::vector<std::string> command = {
        MC_MPIRUN, "-n", std::to_string(ranks), "--oversubscribe", "--bind-to", "none",
        // Shared memory between the ranks, without the
        // kernel's cross-memory attach that containers
        // often forbid.
        "--mca", "btl", "self,vader", "--mca", "btl_vader_single_copy_mechanism", "none",
        // No banner when a rank exits with a failure
        // status: the rank's own line is the message.
        "-q"};
    if (geteuid() == 0) {
        command.push_back("--allow-run-as-root");
    }
#else
    std::vector<std::string> command = {"mpirun", "-n", std::to_string(ranks)};
#endif
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

ToolRun runUnderMpirun(int ranks, const std::string& program, const std::vector<std::string>& args,
                       const std::string& sessionFolder, int timeoutMs, ToolSetting setting) {
    ToolRun run;
    const std::string missing = mpiMissing();
    if (!missing.empty()) {
        run.err = missing;
        return run;
    }
    mkdir(sessionFolder.c_str(), 0700);
    setting.environment.push_back("TMPDIR=" + sessionFolder);
    // Open MPI and its components are built without frame pointers: the leak
    // checker's fast unwinder stops in their first frame, short of the library a
    // suppression names, so the ranks of a sanitizer build unwind the slow way. (They
    // load no GL driver, whose generated code the slow unwinder cannot cross.) The
    // setting means nothing to a program built without the sanitizers.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    setting.environment.push_back(
        "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") +
        (sanitizer != nullptr && *sanitizer != '\0' ? ":" : "") + "fast_unwind_on_malloc=0");
    std::vector<std::string> command = mpirunCommand(ranks, program, args);
    const std::string mpirun = command.front();
    command.erase(command.begin());
    const auto start = std::chrono::steady_clock::now();
    ChildProcess launched(mpirun, command, setting);
    if (!launched.started()) {
        run.err = launched.errors();
        return run;
    }
    if (setting.whileRunning) {
        setting.whileRunning(launched.pid());
    }
    if (!launched.waitForExit(timeoutMs)) {
        run.timedOut = true;
        // mpirun passes SIGTERM on to the ranks; a kill would leave them running.
        kill(launched.pid(), SIGTERM);
        if (!launched.waitForExit(10000)) {
            launched.kill();
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = launched.exitStatus();
    run.signal = launched.signal();
    run.out = launched.output();
    run.err = launched.errors();
    run.peakResidentKiB = launched.peakResidentKiB();
    return run;
}

std::string meshToolPath() {
    return MC_MESH_TOOL;
}
