// The writers' machinery: every byte written however the kernel takes it, the pieces in
// the file's order on every thread count, and a failed write that stops the team.
#include "mesh/block_writer.h"

#include "tests/support/mesh_readers.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A stand-in for writev that keeps what it is given in memory and behaves as told:
// each call takes at most `most` bytes, the first call and every `interruptEvery`-th
// after it fail with EINTR, and once `room` bytes are in, the next call fails with
// `error` (or writes nothing, for error 0).
struct FakeKernel {
    std::string bytes;
    std::size_t most = std::size_t(-1);
    int interruptEvery = 0;
    std::size_t room = std::size_t(-1);
    int error = ENOSPC;
    int calls = 0;
    int interrupted = 0;
    int refused = 0;
};
FakeKernel kernel;

ssize_t fakeWritev(int /*fd*/, const struct iovec* buffers, int count) {
    ++kernel.calls;
    if (kernel.interruptEvery > 0 && (kernel.calls - 1) % kernel.interruptEvery == 0) {
        ++kernel.interrupted;
        errno = EINTR;
        return -1;
    }
    if (kernel.bytes.size() >= kernel.room) {
        ++kernel.refused;
        if (kernel.error == 0) {
            return 0;
        }
        errno = kernel.error;
        return -1;
    }
    std::size_t taken = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t left = std::min(kernel.most, kernel.room - kernel.bytes.size());
        const std::size_t n = std::min(left, buffers[i].iov_len);
        kernel.bytes.append(static_cast<const char*>(buffers[i].iov_base), n);
        taken += n;
        if (n < buffers[i].iov_len) {
            break;
        }
    }
    return ssize_t(taken);
}

// Sections of items of every length from 0 to 9 bytes, item i of section s made of
// the letter 'a' + s and the digits of i, so a piece out of place or cut short shows.
struct Items {
    std::vector<FileSection> sections;
    std::string expected;
};
Items itemsOf(const std::vector<std::size_t>& counts) {
    Items made;
    made.sections.push_back(textSection("header\n"));
    made.expected = "header\n";
    for (std::size_t s = 0; s < counts.size(); ++s) {
        const char letter = char('a' + s);
        auto item = [letter](std::size_t i, char* to) {
            const std::string digits = std::to_string(i);
            const std::size_t length = i % 10;
            for (std::size_t k = 0; k < length; ++k) {
                to[k] = k == 0 ? letter : digits[(k - 1) % digits.size()];
            }
            return to + length;
        };
        FileSection section;
        section.items = counts[s];
        section.itemBytes = 9;
        section.format = [item](std::size_t begin, std::size_t end, char* to) {
            for (std::size_t i = begin; i < end; ++i) {
                to = item(i, to);
            }
            return to;
        };
        char line[16];
        for (std::size_t i = 0; i < counts[s]; ++i) {
            made.expected.append(line, std::size_t(item(i, line) - line));
        }
        made.sections.push_back(std::move(section));
    }
    return made;
}

std::string contentOf(int fd) {
    std::string bytes;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n = 0; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, std::size_t(n));
    }
    return bytes;
}

} // namespace

TEST(BlockWriter, EveryByteIsWrittenHoweverTheKernelTakesThem) {
    struct Case {
        const char* name;
        std::size_t most;
        int interruptEvery;
    };
    const Case cases[] = {{"whole", std::size_t(-1), 0},
                          {"a byte a call", 1, 0},
                          {"seven bytes a call", 7, 0},
                          {"every other call interrupted", std::size_t(-1), 2},
                          {"short and interrupted", 5, 3}};
    const Items items = itemsOf({300, 0, 1, 2000});
    for (const Case& c : cases) {
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
            kernel = FakeKernel{};
            kernel.most = c.most;
            kernel.interruptEvery = c.interruptEvery;
            std::FILE* file = std::tmpfile();
            ASSERT_NE(file, nullptr);
            SectionOptions options;
            options.threads = threads;
            options.pieceBytes = 40;
            options.call = fakeWritev;
            EXPECT_TRUE(writeSections(file, items.sections, options));
            std::fclose(file);
            EXPECT_EQ(kernel.bytes, items.expected);
            EXPECT_EQ(kernel.interrupted > 0, c.interruptEvery > 0);
        }
    }
}

TEST(BlockWriter, AFailedWriteStopsEverythingAndSaysWhy) {
    // The kernel fails once some pieces are in: the writer stops at once, with the
    // kernel's reason (EIO for a call that writes nothing), and the formatting
    // threads stop with it.
    const Items items = itemsOf({20000, 20000});
    for (int error : {ENOSPC, EPIPE, 0}) {
        for (int threads : {1, 3, 16}) {
            SCOPED_TRACE(std::to_string(error) + " on " + std::to_string(threads) + " threads");
            kernel = FakeKernel{};
            kernel.room = 10000;
            kernel.error = error;
            std::FILE* file = std::tmpfile();
            ASSERT_NE(file, nullptr);
            SectionOptions options;
            options.threads = threads;
            options.pieceBytes = 512;
            options.call = fakeWritev;
            errno = 0;
            EXPECT_FALSE(writeSections(file, items.sections, options));
            EXPECT_EQ(errno, error == 0 ? EIO : error);
            std::fclose(file);
            EXPECT_EQ(kernel.bytes, items.expected.substr(0, 10000));
            EXPECT_EQ(kernel.refused, 1) << "one failed call, then none";
        }
    }
}

TEST(BlockWriter, PiecesFollowEachOtherOnEveryThreadCountAndStream) {
    // Pieces of one item and pieces of many, on one thread and on more threads than
    // pieces; to a file at its position, to one opened for appending, through a pipe,
    // and to a stream without a descriptor.
    ScratchFolder folder;
    for (std::size_t pieceBytes : {std::size_t(1), std::size_t(100), std::size_t(1) << 20}) {
        const Items items = itemsOf({5000, 3, 0, 7000});
        for (int threads : {1, 2, 5, 64}) {
            SCOPED_TRACE("pieces of " + std::to_string(pieceBytes) + " bytes on " +
                         std::to_string(threads) + " threads");
            SectionOptions options;
            options.threads = threads;
            options.pieceBytes = pieceBytes;

            // After what the file held: at the position, or at the end when appending.
            for (bool append : {false, true}) {
                const std::string path = folder.file("out");
                writeText(path, "before, and more");
                const int fd = open(path.c_str(), append ? O_RDWR | O_APPEND : O_RDWR);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
                std::FILE* file = fdopen(fd, append ? "a+b" : "r+b");
                ASSERT_NE(file, nullptr);
                EXPECT_TRUE(writeSections(file, items.sections, options));
                EXPECT_EQ(contentOf(fd),
                          (append ? std::string("before, and more") : std::string("before")) +
                              items.expected);
                std::fclose(file);
            }

            // Through a pipe, which takes only 64 KB at once: a reader drains it while
            // the writer fills it.
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            std::string piped;
            std::thread reader([&] {
                char buffer[65536];
                for (ssize_t n = 0; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
                    piped.append(buffer, std::size_t(n));
                }
            });
            std::FILE* writeEnd = fdopen(ends[1], "wb");
            ASSERT_NE(writeEnd, nullptr);
            EXPECT_TRUE(writeSections(writeEnd, items.sections, options));
            std::fclose(writeEnd);
            reader.join();
            close(ends[0]);
            EXPECT_EQ(piped, items.expected);

            char* memory = nullptr;
            std::size_t size = 0;
            std::FILE* stream = open_memstream(&memory, &size);
            ASSERT_NE(stream, nullptr);
            EXPECT_TRUE(writeSections(stream, items.sections, options));
            std::fclose(stream);
            EXPECT_EQ(std::string(memory, size), items.expected);
            std::free(memory);
        }
    }
}
