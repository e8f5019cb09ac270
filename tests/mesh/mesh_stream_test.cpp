// Mesh files made from blocks: the streamed file and the pieces of a file written at
// offsets are byte for byte the writers' file of the whole mesh, on every stream, and
// the spill files they go through leave nothing behind.
#include "mesh/mesh_stream.h"

#include "mesh/spill_file.h"
#include "mesh/writers.h"
#include "tests/support/mesh_readers.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A mesh of random vertices (with random normals where asked) and faces that name
// any of them, in any order, some more than once.
IndexedMesh randomMesh(unsigned seed, std::size_t vertices, std::size_t faces, bool normals) {
    // The same seed gives the same engine output everywhere, but the standard leaves the
    // distributions' algorithms to the library, so the coordinates may differ between platforms.
    // The tests therefore compare with a file written in the same run, not with stored bytes.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> coordinate(-1000.0, 1000.0);
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    IndexedMesh mesh;
    for (std::size_t i = 0; i < vertices; ++i) {
        // Every third one a small value, whose digits are written with an exponent.
        const double scale = i % 3 == 0 ? 1e-7 : 1.0;
        // The braces fix the order of the draws as x, y, z; the arguments of a function call could
        // be evaluated in any order. Only x is scaled: 1e-7 times at most 1000 keeps it within
        // 1e-4 of zero.
        mesh.vertices.push_back(
            Vertex{scale * coordinate(random), coordinate(random), coordinate(random) / 3.0});
        if (normals) {
            mesh.normals.push_back(Point{component(random), component(random), component(random)});
        }
    }
    // With no vertices the upper bound wraps round to 4294967295, which is still a valid range but
    // names vertices that do not exist. A mesh without vertices must therefore ask for no faces
    // either, as the empty case does.
    std::uniform_int_distribution<std::uint32_t> index(0, std::uint32_t(vertices) - 1);
    for (std::size_t i = 0; i < faces; ++i) {
        mesh.faces.push_back({index(random), index(random), index(random)});
    }
    return mesh;
}

// One format and precision to run a test with; the name appears in failure messages.
struct Kind {
    MeshFileFormat format;
    Precision precision;
    const char* name;
};
// The failure test picks entries by position, kinds[2] for the float PLY and kinds[4] for STL, so
// new entries belong at the end. STL has no double entry because opening a stream for one is
// refused.
const Kind kinds[] = {{MeshFileFormat::Obj, Precision::Float, "obj float"},
                      {MeshFileFormat::Obj, Precision::Double, "obj double"},
                      {MeshFileFormat::Ply, Precision::Float, "ply float"},
                      {MeshFileFormat::Ply, Precision::Double, "ply double"},
                      {MeshFileFormat::Stl, Precision::Float, "stl"}};

// Arguments for randomMesh, plus a name for failure messages.
struct MeshCase {
    const char* name;
    std::size_t vertices;
    std::size_t faces;
    bool normals;
};
// The empty mesh makes handOver() pass no block at all, so the file comes from open() and finish()
// alone. The indices of a single face are random too, so it may name one vertex twice.
const MeshCase meshCases[] = {{"random", 300, 500, false}, {"random with normals", 300, 500, true},
                              {"empty", 0, 0, false},      {"vertices without faces", 20, 0, true},
                              {"one face", 3, 1, false},   {"one face with normals", 3, 1, true}};

// Goes into the shape and into the writers' calls alike; the byte comparisons rely on both sides
// getting the same text.
const char* const comment = "streamed mesh, level 0.5";

// `normals` must agree with the mesh: pieced() takes pointers into mesh.normals when the shape
// says so, whereas handOver() decides by looking at the mesh.
MeshFileShape shapeOf(const Kind& kind, bool normals, int threads = 1) {
    MeshFileShape shape;
    shape.format = kind.format;
    shape.comment = comment;
    shape.precision = kind.precision;
    shape.normals = normals;
    shape.threads = threads;
    return shape;
}

// What a stream holds once `write` has written to it and it is closed.
template <class Write> std::string memoryBytes(const Write& write) {
    // open_memstream keeps the addresses of these two and brings them up to date on a flush or
    // close.
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&data, &size);
    EXPECT_NE(memory, nullptr);
    write(memory);
    // Closing comes before the copy, because until then `data` and `size` may lag behind what was
    // written. The buffer belongs to the caller afterwards, hence the free.
    std::fclose(memory);
    std::string bytes(data, size);
    std::free(data);
    return bytes;
}

// The writers' file of the whole mesh.
std::string wholeFile(const Kind& kind, const IndexedMesh& mesh) {
    // The writers run on one thread here, so the expected bytes do not depend on how work is
    // shared out.
    return memoryBytes([&](std::FILE* out) {
        switch (kind.format) {
        case MeshFileFormat::Obj:
            EXPECT_TRUE(writeObj(out, mesh, comment, kind.precision, 1));
            break;
        case MeshFileFormat::Ply:
            EXPECT_TRUE(writePly(out, mesh, comment, kind.precision, 1));
            break;
        case MeshFileFormat::Stl:
            EXPECT_TRUE(writeStl(out, mesh, comment, 1));
            break;
        }
    });
}

// Looks up the positions of the faces from `first` on, three per face and in the order the face
// names them: 7 faces give 21 corners. The range must lie within mesh.faces.
std::vector<Vertex> cornersOf(const IndexedMesh& mesh, std::size_t first, std::size_t count) {
    std::vector<Vertex> corners;
    for (std::size_t i = first; i < first + count; ++i) {
        for (std::uint32_t v : mesh.faces[i]) {
            corners.push_back(mesh.vertices[v]);
        }
    }
    return corners;
}

// Hands the mesh over in blocks of `block` vertices and `block` faces, each block of
// vertices followed by one of faces (which name vertices still to come too).
bool handOver(MeshFileStream& stream, const IndexedMesh& mesh, std::size_t block) {
    const bool normals = !mesh.normals.empty();
    std::size_t v = 0;
    std::size_t f = 0;
    // Runs until both lists are used up, so the shorter one goes on with blocks of zero. With 300
    // vertices, 500 faces and blocks of 7, the vertices end in round 43 with a block of 6, and
    // rounds 44 to 72 add no vertices; the last one adds 3 faces.
    while (v < mesh.vertices.size() || f < mesh.faces.size()) {
        const std::size_t vertices = std::min(block, mesh.vertices.size() - v);
        if (!stream.addVertices(mesh.vertices.data() + v,
                                normals ? mesh.normals.data() + v : nullptr, vertices)) {
            return false;
        }
        v += vertices;
        const std::size_t faces = std::min(block, mesh.faces.size() - f);
        const std::vector<Vertex> corners = cornersOf(mesh, f, faces);
        // The corners are passed when the stream asks for them and are null otherwise, so a stream
        // that wrongly says it needs none is put to the test as well.
        if (!stream.addFaces(mesh.faces.data() + f,
                             stream.needsCorners() ? corners.data() : nullptr, faces)) {
            return false;
        }
        f += faces;
    }
    return true;
}

// The kinds of stream a mesh file can go to; a pipe cannot seek back, while a regular file can be
// patched in place.
enum class Target { RegularFile, Pipe, Memory };
const std::pair<Target, const char*> targets[] = {
    {Target::RegularFile, "regular file"}, {Target::Pipe, "pipe"}, {Target::Memory, "memory"}};

// What one run of streamed() produced, with the figures the tests check beside the bytes.
struct Streamed {
    std::string bytes;
    std::int64_t spilled = 0;
    // What the spill folder held before finish().
    std::vector<std::string> namesBeforeFinish;
};

// The streamed file of the mesh on the target, its spill files in `spills`.
Streamed streamed(const MeshFileShape& shape, const IndexedMesh& mesh, std::size_t block,
                  Target target, const ScratchFolder& spills) {
    // The mesh file gets a folder apart from `spills`, so any name listed there comes from the
    // stream's own spill files.
    ScratchFolder folder;
    Streamed result;
    std::FILE* out = nullptr;
    // Stays without a thread unless the target is a pipe, which is what the joinable() check
    // further down tells apart.
    std::thread reader;
    if (target == Target::RegularFile) {
        out = std::fopen(folder.file("mesh").c_str(), "wb");
    } else if (target == Target::Pipe) {
        int ends[2] = {-1, -1};
        EXPECT_EQ(pipe(ends), 0);
        out = fdopen(ends[1], "wb");
        // A pipe holds a limited amount, so something has to drain it while the stream writes, or
        // the writer would block for good. The thread appends to result.bytes by reference; nobody
        // else may touch that until the join.
        reader = std::thread([&result, in = ends[0]] {
            char buffer[65536];
            // read() returns 0 once the last write end is closed, which the fclose of `out` does.
            for (ssize_t n = 0; (n = read(in, buffer, sizeof buffer)) > 0;) {
                result.bytes.append(buffer, std::size_t(n));
            }
            close(in);
        });
    } else {
        // Memory has a branch of its own because `data` and `size` must stay in scope until the
        // stream is closed, and the bytes must be copied out before the buffer is freed.
        char* data = nullptr;
        std::size_t size = 0;
        out = open_memstream(&data, &size);
        std::unique_ptr<MeshFileStream> stream;
        EXPECT_EQ(MeshFileStream::open(shape, out, spills.path(), stream), "");
        EXPECT_TRUE(handOver(*stream, mesh, block));
        EXPECT_TRUE(stream->finish());
        result.spilled = stream->spilledBytes();
        std::fclose(out);
        result.bytes.assign(data, size);
        std::free(data);
        return result;
    }
    EXPECT_NE(out, nullptr);
    std::unique_ptr<MeshFileStream> stream;
    EXPECT_EQ(MeshFileStream::open(shape, out, spills.path(), stream), "");
    EXPECT_TRUE(handOver(*stream, mesh, block));
    // Taken while the spill files are in use, after the last block and before finish().
    result.namesBeforeFinish = spills.names();
    EXPECT_TRUE(stream->finish());
    result.spilled = stream->spilledBytes();
    // The mesh stream goes first, while the FILE it was opened on is still valid.
    stream.reset();
    // This has to come before the join: it flushes the last bytes and closes the write end,
    // without which the reader would wait for ever.
    std::fclose(out);
    if (reader.joinable()) {
        reader.join();
    }
    // Read back after the fclose, since bytes could still sit in the stdio buffer before it.
    if (target == Target::RegularFile) {
        result.bytes = fileBytes(folder.file("mesh"));
    }
    return result;
}

// The pieces several processes would write, concatenated: the head, the vertex blocks,
// the face blocks, the tail. Each block's length is what blockBytes says.
std::string pieced(const MeshFileShape& shape, const IndexedMesh& mesh, std::size_t block,
                   const std::vector<std::array<std::uint32_t, 3>>& faces,
                   const std::function<std::uint32_t(std::uint32_t)>& number) {
    // The head needs both totals before any block is made, unlike the stream, which learns them as
    // blocks arrive.
    const auto vertices = std::int64_t(mesh.vertices.size());
    const auto faceCount = std::int64_t(mesh.faces.size());
    std::vector<FileSection> vertexBlocks;
    for (std::size_t v = 0; v < mesh.vertices.size(); v += block) {
        vertexBlocks.push_back(vertexBlock(shape, mesh.vertices.data() + v,
                                           shape.normals ? mesh.normals.data() + v : nullptr,
                                           std::min(block, mesh.vertices.size() - v)));
    }
    // Keeps every corner array alive until the blocks are written. When the outer vector grows it
    // moves the inner ones, which leaves their data() pointers valid.
    std::vector<std::vector<Vertex>> corners;
    std::vector<FileSection> faceBlocks;
    for (std::size_t f = 0; f < faces.size(); f += block) {
        const std::size_t count = std::min(block, faces.size() - f);
        // The corners come from mesh.faces, not from `faces`, whose numbers may be local and would
        // pick the wrong vertices. Both lists must therefore hold the same faces in the same
        // order.
        corners.push_back(cornersOf(mesh, f, count));
        faceBlocks.push_back(
            faceBlock(shape, faces.data() + f, corners.back().data(), count, number));
    }
    std::string bytes = meshFileHead(shape, vertices, faceCount);
    // Vertices go before faces. The length is checked for each list as a whole, against the bytes
    // that really reached the sink; writing at offsets depends on that number being exact.
    for (const std::vector<FileSection>* blocks : {&vertexBlocks, &faceBlocks}) {
        const std::size_t before = bytes.size();
        EXPECT_TRUE(writeBlocks(shape, *blocks, [&bytes](const char* data, std::size_t n) {
            bytes.append(data, n);
            return true;
        }));
        EXPECT_EQ(std::int64_t(bytes.size() - before), blockBytes(shape, *blocks));
    }
    return bytes + meshFileTail(shape, vertices, faceCount);
}

} // namespace

TEST(MeshFileStream, BlocksMakeTheWritersFileOnEveryStream) {
    for (const MeshCase& c : meshCases) {
        const IndexedMesh mesh = randomMesh(7, c.vertices, c.faces, c.normals);
        for (const Kind& kind : kinds) {
            const std::string expected = wholeFile(kind, mesh);
            // Blocks of 1, blocks that leave a remainder (300 is 42 times 7 plus 6), and one block
            // larger than any of the meshes.
            for (std::size_t block : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
                for (const auto& [target, where] : targets) {
                    SCOPED_TRACE(std::string(c.name) + ", " + kind.name + ", blocks of " +
                                 std::to_string(block) + ", " + where);
                    // A fresh folder for each run, so that leftovers of one run cannot be blamed
                    // on another.
                    const ScratchFolder spills;
                    const Streamed s =
                        streamed(shapeOf(kind, c.normals), mesh, block, target, spills);
                    ASSERT_EQ(s.bytes, expected);
                    // Unnamed spill files: nothing in their folder while they are used,
                    // nothing after.
                    EXPECT_TRUE(s.namesBeforeFinish.empty());
                    EXPECT_TRUE(spills.names().empty());
                    // An STL into a regular file goes out at once, its count written in
                    // place; a PLY holds everything back for its header; an OBJ holds
                    // its faces for after the last vertex.
                    const bool stlInPlace =
                        kind.format == MeshFileFormat::Stl && target == Target::RegularFile;
                    // Without faces an OBJ has nothing to hold back while a PLY may still spill
                    // its vertices, so there is just an upper bound: no more than the finished
                    // file.
                    if (stlInPlace || mesh.faces.empty()) {
                        EXPECT_LE(s.spilled, std::int64_t(expected.size()));
                        if (stlInPlace) {
                            EXPECT_EQ(s.spilled, 0);
                        }
                    } else {
                        EXPECT_GT(s.spilled, 0);
                        EXPECT_LE(s.spilled, std::int64_t(expected.size()));
                    }
                }
            }
        }
    }
}

TEST(MeshFileStream, LargeBlocksAreFormattedOnManyThreadsIntoTheSameBytes) {
    // Blocks of many of the writers' pieces, formatted on a team.
    const IndexedMesh mesh = randomMesh(11, 60000, 120000, true);
    // Blocks of 50000 split the 60000 vertices into 50000 and 10000 and the 120000 faces into
    // 50000, 50000 and 20000. The expected file was written on one thread and the streamed one
    // uses 4, so equal bytes show that the pieces are put back in order.
    for (const Kind& kind : kinds) {
        const std::string expected = wholeFile(kind, mesh);
        for (const auto& [target, where] : targets) {
            SCOPED_TRACE(std::string(kind.name) + ", " + where);
            const ScratchFolder spills;
            ASSERT_EQ(streamed(shapeOf(kind, true, 4), mesh, 50000, target, spills).bytes,
                      expected);
        }
    }
}

TEST(MeshFileStream, HeadBlocksAndTailAreTheWritersFile) {
    for (const MeshCase& c : meshCases) {
        const IndexedMesh mesh = randomMesh(3, c.vertices, c.faces, c.normals);
        // The faces as a process holds them, in numbers of its own that `number` turns
        // into the file's: here a permutation, undone.
        std::vector<std::uint32_t> order(mesh.vertices.size());
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
        std::vector<std::uint32_t> local(order.size());
        // `order` maps a local number to the file's, and `local` is its inverse. With order {2, 0,
        // 1}, local becomes {1, 2, 0}: file vertex 2 is held as 0, and order[0] gives 2 again.
        for (std::size_t i = 0; i < order.size(); ++i) {
            local[order[i]] = std::uint32_t(i);
        }
        std::vector<std::array<std::uint32_t, 3>> localFaces;
        for (const auto& f : mesh.faces) {
            localFaces.push_back({local[f[0]], local[f[1]], local[f[2]]});
        }
        const std::function<std::uint32_t(std::uint32_t)> toFile = [&](std::uint32_t v) {
            return order[v];
        };
        const std::vector<std::array<std::uint32_t, 3>> fileFaces(mesh.faces.begin(),
                                                                  mesh.faces.end());
        for (const Kind& kind : kinds) {
            const std::string expected = wholeFile(kind, mesh);
            for (std::size_t block : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
                SCOPED_TRACE(std::string(c.name) + ", " + kind.name + ", blocks of " +
                             std::to_string(block));
                const MeshFileShape shape = shapeOf(kind, c.normals);
                // An empty `number` means that the faces already carry the file's numbers; the
                // second call gets there through the permutation. Both must give the same file.
                EXPECT_EQ(pieced(shape, mesh, block, fileFaces, nullptr), expected);
                EXPECT_EQ(pieced(shape, mesh, block, localFaces, toFile), expected);
            }
        }
    }
}

TEST(MeshFileStream, FailedWritesAndImpossibleShapesAreReported) {
    // On Linux this device opens normally and fails each write with ENOSPC. Through a buffered
    // FILE the failure may show up later than the call that caused it.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    const IndexedMesh mesh = randomMesh(1, 300, 500, false);
    const ScratchFolder spills;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<MeshFileStream> stream;
        ASSERT_EQ(MeshFileStream::open(shapeOf(kind, false), full, spills.path(), stream), "");
        // Cleared so that the ENOSPC of the previous kind cannot pass for this one's.
        errno = 0;
        // Whichever call first writes to the device fails, and every one after it.
        const bool handed = handOver(*stream, mesh, 7);
        // finish() runs here only if every block was accepted. The second call below checks that a
        // failed stream keeps failing.
        EXPECT_FALSE(handed && stream->finish());
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_FALSE(stream->finish());
        // The error flag of a FILE stays set, and `full` is shared by all kinds, so it would carry
        // over into the next one.
        std::clearerr(full);
    }
    std::fclose(full);

    // A spill file that cannot grow (a limit on file sizes here, a full folder for a
    // run): the write is reported while the blocks are handed over (formatted on a
    // team), and the stream into memory is not written.
    const IndexedMesh large = randomMesh(2, 60000, 240000, false);
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit drops. The hard limit stays as it was, because an ordinary process could
    // not raise it again.
    const struct rlimit small = {rlim_t(1) << 20, limit.rlim_max};
    // Going over the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
    // the write fails with EFBIG instead.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Both start as true, so the checks below cannot pass unless the lambda has set them.
    bool handed = true;
    bool finished = true;
    int error = 0;
    const std::string bytes = memoryBytes([&](std::FILE* out) {
        std::unique_ptr<MeshFileStream> stream;
        // A PLY into memory holds everything back in spill files, and memory is not subject to the
        // file size limit, so the failure can come from the spill alone.
        EXPECT_EQ(MeshFileStream::open(shapeOf(kinds[2], false, 4), out, spills.path(), stream),
                  "");
        errno = 0;
        handed = handOver(*stream, large, 100000);
        finished = handed && stream->finish();
        // Saved at once, before closing the streams or restoring the limit can change errno.
        error = errno;
    });
    // The limit and the signal handling apply to the whole process, so they are put back before
    // any check is made.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_FALSE(handed);
    EXPECT_FALSE(finished);
    EXPECT_EQ(error, EFBIG);
    EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes written";

    std::unique_ptr<MeshFileStream> stream;
    MeshFileShape doubleStl = shapeOf(kinds[4], false);
    doubleStl.precision = Precision::Double;
    EXPECT_EQ(MeshFileStream::open(doubleStl, stdout, spills.path(), stream),
              "an STL file holds float coordinates only");
    EXPECT_EQ(
        MeshFileStream::open(shapeOf(kinds[2], false), stdout, spills.file("missing"), stream),
        "cannot make a temporary file in '" + spills.file("missing") +
            "': No such file or directory");
    // Neither refused open may leave a stream behind.
    EXPECT_EQ(stream, nullptr);
}

namespace {

// The open descriptors of this process on files in `folder`.
int descriptorsIn(const std::string& folder) {
    // Asks /proc where each descriptor points; numbers that are not open make readlink return -1.
    // An unnamed file still shows a path in its folder, so it is counted although no directory
    // listing has it. `folder` must be free of symbolic links, because the kernel reports resolved
    // paths.
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(path.c_str(), link, sizeof link);
        // readlink adds no terminating zero, hence the explicit length. The added slash keeps a
        // folder such as /tmp/ab from counting for /tmp/a.
        if (n > 0 && std::string(link, std::size_t(n)).rfind(folder + "/", 0) == 0) {
            ++count;
        }
    }
    return count;
}

// Reproducible bytes of every value, zero included, so lengths must be carried along and not found
// by searching for a terminator.
std::string pattern(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(bytes, '\0');
    for (char& ch : text) {
        ch = char(random());
    }
    return text;
}

} // namespace

TEST(SpillFile, HoldsWhatIsAppendedUnnamedAndCopiesItAnywhere) {
    const ScratchFolder folder;
    // The default folder is $TMPDIR's.
    const char* saved = std::getenv("TMPDIR");
    // Copied, because the pointer from getenv may no longer be valid after setenv.
    const std::string before = saved != nullptr ? saved : "";
    setenv("TMPDIR", folder.path().c_str(), 1);
    std::unique_ptr<SpillFile> spill;
    // The result is kept and checked after TMPDIR is restored; a failing ASSERT returns at once
    // and would leave the variable changed for later tests.
    const std::string reason = SpillFile::open("", spill);
    if (saved != nullptr) {
        setenv("TMPDIR", before.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    ASSERT_EQ(reason, "");
    EXPECT_EQ(descriptorsIn(folder.path()), 1);

    // Runs that fill the buffer in small steps, and one larger than the buffer.
    const std::string bytes = pattern(std::size_t(5) << 20, 9);
    std::size_t at = 0;
    for (std::size_t run : {std::size_t(1), std::size_t(1000), std::size_t(3) << 20,
                            std::size_t(700000), std::size_t(0), std::size_t(1) << 20}) {
        ASSERT_TRUE(spill->append(bytes.data() + at, run));
        at += run;
        ASSERT_EQ(spill->size(), std::int64_t(at));
    }
    // The runs above add up to 4895305 bytes, so this appends the remaining 347575 of the 5 MiB.
    ASSERT_TRUE(spill->append(bytes.data() + at, bytes.size() - at));
    ASSERT_EQ(spill->size(), std::int64_t(bytes.size()));
    EXPECT_TRUE(folder.names().empty());

    std::string back(4000, '\0');
    ASSERT_TRUE(spill->read(1048000, back.data(), back.size()));
    EXPECT_EQ(back, bytes.substr(1048000, back.size()));
    errno = 0;
    // Eleven bytes from ten before the end reach one too far; that is refused with EINVAL, not
    // answered with a short read.
    EXPECT_FALSE(spill->read(std::int64_t(bytes.size()) - 10, back.data(), 11));
    EXPECT_EQ(errno, EINVAL);

    // At offsets into a regular file, over what it held, leaving the rest.
    const std::string target = folder.file("target");
    const std::string old = pattern(std::size_t(2) << 20, 4);
    writeText(target, old);
    // Opened without O_TRUNC, so the old bytes are there to be kept.
    const int fd = open(target.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The arguments are the offset in the target, the offset in the spill file and the count.
    ASSERT_TRUE(spill->copyTo(fd, 1000, 5, 100));
    ASSERT_TRUE(spill->copyTo(fd, 1 << 20, 2 << 20, 3 << 20));
    close(fd);
    std::string expected = old;
    expected.replace(1000, 100, bytes.substr(5, 100));
    // The second copy starts at 1 MiB and is 3 MiB long, so it replaces the last 1 MiB of the old
    // 2 MiB and extends the file to 4 MiB. Its source range ends exactly at the end of the spill
    // file.
    expected.replace(1 << 20, std::string::npos, bytes.substr(2 << 20, 3 << 20));
    EXPECT_EQ(fileBytes(target), expected);

    // At the descriptor's position, which moves on: into a regular file and a pipe.
    const int file = open(folder.file("appended").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // An offset of -1 stands for the descriptor's own position. The second copy lands at byte 10
    // without saying so.
    ASSERT_TRUE(spill->copyTo(file, -1, 0, 10));
    ASSERT_TRUE(spill->copyTo(file, -1, 4 << 20, 1 << 20));
    close(file);
    EXPECT_EQ(fileBytes(folder.file("appended")),
              bytes.substr(0, 10) + bytes.substr(4 << 20, 1 << 20));
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe(ends), 0);
    std::string piped;
    std::thread reader([&piped, in = ends[0]] {
        char buffer[65536];
        for (ssize_t n = 0; (n = read(in, buffer, sizeof buffer)) > 0;) {
            piped.append(buffer, std::size_t(n));
        }
        close(in);
    });
    // 3 MiB is more than a pipe holds, so this needs the reader running. The result is checked
    // after the join, since returning early with the thread still joinable would end the program.
    const bool copied = spill->copyTo(ends[1], -1, 3, 3 << 20);
    close(ends[1]);
    reader.join();
    EXPECT_TRUE(copied);
    EXPECT_EQ(piped, bytes.substr(3, 3 << 20));
    errno = 0;
    // The full size from offset 1 reaches one byte past the end.
    EXPECT_FALSE(spill->copyTo(STDOUT_FILENO, -1, 1, std::int64_t(bytes.size())));
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(folder.names(), (std::vector<std::string>{"appended", "target"}));
    spill.reset();
    // Dropping the object closes its descriptor, and with it goes the storage of a file that has
    // no name.
    EXPECT_EQ(descriptorsIn(folder.path()), 0);
}

TEST(SpillFile, AFailedCopyIsReported) {
    const ScratchFolder folder;
    std::unique_ptr<SpillFile> spill;
    ASSERT_EQ(SpillFile::open(folder.path(), spill), "");
    const std::string bytes = pattern(100000, 2);
    ASSERT_TRUE(spill->append(bytes.data(), bytes.size()));
    // A raw descriptor has no stdio buffer in between, so the failure reaches copyTo directly.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_FALSE(spill->copyTo(full, -1, 0, std::int64_t(bytes.size())));
    EXPECT_EQ(errno, ENOSPC);
    close(full);
}
