// A byte range of a file mapped read-only, for samples stored raw: they are read in
// place, converted plane by plane as the extraction asks for them, never copied. Any
// window of a file can be mapped, and the pages of a part already read given back, so
// a volume larger than memory can be walked through in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class MappedRange {
public:
    // Maps bytes [offset, offset + length) of the open file `fd` (which the caller
    // keeps or closes: the mapping holds the file by itself) and advises the kernel
    // that they will be read in order, soon. Returns "" with `range` set, or the reason.
    // The caller has checked that the file holds the range: a file cut short while
    // mapped would end the process with SIGBUS when the missing pages are read.
    static std::string map(int fd, std::int64_t offset, std::int64_t length,
                           std::shared_ptr<const MappedRange>& range);

    MappedRange(const MappedRange&) = delete;
    MappedRange& operator=(const MappedRange&) = delete;
    ~MappedRange();

    // The first byte of the range.
    const void* data() const { return static_cast<const char*>(base_) + lead_; }
    std::int64_t length() const { return length_; }
    // Gives back the pages that lie wholly within bytes [from, to) of the range: they
    // are read again from the file if touched later.
    void release(std::int64_t from, std::int64_t to) const;

private:
    MappedRange(void* base, std::size_t mapped, std::size_t lead, std::int64_t length)
        : base_(base), mapped_(mapped), lead_(lead), length_(length) {}
    void* base_;
    std::size_t mapped_;
    // Bytes from the page boundary the mapping starts at to the range's first byte.
    std::size_t lead_;
    std::int64_t length_;
};
