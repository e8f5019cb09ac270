/*
 * Widens a requested byte range down to a page boundary for mmap, and keeps the widened base and
 * length for releasing pages and unmapping.
 */
#include "volume/mapped_range.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

std::string MappedRange::map(int fd, std::int64_t offset, std::int64_t length,
                             std::shared_ptr<const MappedRange>& range) {
    if (offset < 0 || length <= 0) {
        return "no bytes to map";
    }
    const auto page = static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
    // mmap takes only page-aligned offsets: with 4096-byte pages, offset 10000 gives start 8192
    // and lead 1808.
    const std::int64_t start = offset / page * page;
    const auto lead = static_cast<std::size_t>(offset - start);
    const std::size_t mapped = lead + static_cast<std::size_t>(length);
    void* base = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) {
        return std::string("cannot map the samples: ") + std::strerror(errno);
    }
    // Read ahead generously, and drop nothing early: the planes are read in order.
    madvise(base, mapped, MADV_SEQUENTIAL);
    madvise(base, mapped, MADV_WILLNEED);
    range.reset(new MappedRange(base, mapped, lead, length));
    return "";
}

MappedRange::~MappedRange() {
    // Unmaps the lead too, so pointers from data() are invalid once the last shared owner goes.
    munmap(base_, mapped_);
}

void MappedRange::release(std::int64_t from, std::int64_t to) const {
    const auto page = static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
    // Counted from the mapping's base, begin rounds up and end rounds down: with lead 1808 and
    // 4096-byte pages, release(0, 10000) drops only bytes 4096 to 8192.
    const std::int64_t begin = (std::int64_t(lead_) + from + page - 1) / page * page;
    const std::int64_t end = (std::int64_t(lead_) + to) / page * page;
    if (end > begin) {
        madvise(static_cast<char*>(base_) + begin, std::size_t(end - begin), MADV_DONTNEED);
    }
}
