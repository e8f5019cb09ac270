// Linked into every program of a sanitizer build only. Mesa loads its driver
// module with dlopen and unloads it when the process exits, before the leak
// checker runs; the driver's context, which is never destroyed, then looks leaked,
// and its frames can no longer be named, so no suppression can tell them from the
// project's own. Loading the module once more, never to be unloaded, keeps its
// memory reachable and its frames named.
#include <dlfcn.h>

#include <string>

namespace {

struct KeepGlDriverLoaded {
    KeepGlDriverLoaded() {
        for (const char* name : {"swrast_dri.so", "kms_swrast_dri.so"}) {
            const std::string path = std::string(MC_DRI_DIR) + "/" + name;
            dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        }
    }
};

const KeepGlDriverLoaded keepGlDriverLoaded;

} // namespace
