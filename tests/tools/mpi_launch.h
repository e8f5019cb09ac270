// Programs of the build run under mpirun, as several processes of one run on this
// machine. Every test that starts mpirun does it through here, so that the flags
// that make Open MPI quiet and reliable without a network, as root and in CI are
// written once.
#pragma once

#include "tests/tools/tool_process.h"

#include <string>
#include <vector>

// Why programs cannot be run under mpirun here (the build has no MPI), or "".
std::string mpiMissing();

// The command, mpirun first, that runs `program` with `args` as `ranks` processes:
// more processes than cores allowed, none bound to a core, only the shared-memory
// and self transports (no network), mpirun's own help banners off, and running as
// root allowed when the caller is root.
std::vector<std::string> mpirunCommand(int ranks, const std::string& program,
                                       const std::vector<std::string>& args);

// Runs that command and collects what it did, killing it after timeoutMs. Open MPI's
// session files go to `sessionFolder` (made if missing; a test's scratch folder or
// one inside it), set as TMPDIR for mpirun and the ranks.
ToolRun runUnderMpirun(int ranks, const std::string& program, const std::vector<std::string>& args,
                       const std::string& sessionFolder, int timeoutMs = 120000,
                       ToolSetting setting = {});

// The built marching-cubes-mesh, to run under mpirun.
std::string meshToolPath();
