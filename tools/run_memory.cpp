// The run's memory from getrusage and /proc/self/status.
#include "tools/run_memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

double peakResidentBytes() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return -1.0;
    }
    // Linux counts it in KiB.
    return double(usage.ru_maxrss) * 1024.0;
}

double residentFileBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return -1.0;
    }
    double bytes = -1.0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        // "RssFile:	    5120 kB"
        if (std::strncmp(line, "RssFile:", 8) == 0) {
            char* end = nullptr;
            const long long kib = std::strtoll(line + 8, &end, 10);
            if (end != line + 8 && kib >= 0) {
                bytes = double(kib) * 1024.0;
            }
            break;
        }
    }
    std::fclose(status);
    return bytes;
}

void MappedFilePages::note() {
    most_ = std::max(most_, residentFileBytes());
}
