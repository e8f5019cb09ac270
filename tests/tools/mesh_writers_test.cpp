// Every format written and read back with the test's own readers: the triangle
// count and every vertex, bit for bit, against the library's marching pass.
#include "tools/mesh_writers.h"

#include "app/view_state.h"
#include "mc/face_normal.h"
#include "tests/tools/mesh_readers.h"
#include "tools/mesh_build.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

using Writer = std::function<bool(std::FILE*, const IndexedMesh&, const std::string&)>;
using Reader = std::function<ReadMesh(const std::string&)>;

// One row of the table that every test here loops over, pairing a writer with the reader that must
// understand its bytes. A format added to the table goes through all the tests.
struct Format {
    const char* name;
    Writer write;
    Reader read;
    // STL has no shared vertices: welding only moves its corners onto shared ones.
    bool indexed;
};

const Format formats[] = {{"obj", writeObj, readObj, true},
                          {"ply", writePly, readPly, true},
                          {"stl", writeStl, readStl, false}};

// Runs the writer on a temporary file and returns the bytes it left there. A writer that returns
// false is recorded as a failure without stopping the test, so the caller still parses whatever
// was written.
std::string written(const Format& format, const IndexedMesh& mesh) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(format.write(file, mesh, "test mesh"));
    std::fflush(file);
    std::string bytes;
    // The same stream is now read, so its position must go back to the start, or the loop would
    // find nothing.
    std::rewind(file);
    char buffer[65536] = {};
    // Appends only the n bytes each read delivered: 150000 bytes arrive as 65536, 65536 and 18928,
    // then 0 ends the loop.
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.append(buffer, n);
    }
    std::fclose(file);
    return bytes;
}

// Recomputes each normal from the corners as read back, not from the source mesh, and wants the
// same bits. A failed ASSERT leaves only this helper; the calling test goes on.
void expectStlNormals(const ReadMesh& read) {
    const std::vector<Triangle> triangles = faceTriangles(read);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        Point expected{0.0f, 0.0f, 0.0f};
        flatNormal(triangles[i], expected);
        ASSERT_TRUE(sameBits(read.normals[i], expected)) << "face " << i;
    }
}

} // namespace

TEST(MeshWriters, EveryFormatReadsBackAsTheLibrarysPass) {
    for (int surface : {Sphere, Torus, Cone, Spindle}) {
        const std::vector<Triangle> reference = libraryPass(surface, 0.05f, 0.0);
        const MeshPass pass = buildMesh(surface, 0.05f, 0.0);
        // The unwelded form: each triangle brings three vertices of its own, so 100 triangles must
        // read back as 300 vertices.
        const IndexedMesh soup = indexTriangles(pass.triangles);
        for (const Format& format : formats) {
            SCOPED_TRACE(std::string(format.name) + " of surface " + std::to_string(surface));
            const ReadMesh read = format.read(written(format, soup));
            ASSERT_EQ(read.error, "");
            // The counts must match before the loops below, which index both lists by the same i
            // and so also require the order of triangles and corners to survive.
            ASSERT_EQ(read.faces.size(), reference.size());
            ASSERT_EQ(read.vertices.size(), 3 * reference.size());
            const std::vector<Triangle> back = faceTriangles(read);
            for (std::size_t i = 0; i < reference.size(); ++i) {
                for (int j = 0; j < 3; ++j) {
                    // Compares bits because == would accept -0.0 for 0.0.
                    ASSERT_TRUE(sameBits(back[i].vertex[j], reference[i].vertex[j]))
                        << "triangle " << i << " vertex " << j;
                }
            }
            if (!format.indexed) {
                expectStlNormals(read);
            }
        }
    }
}

TEST(MeshWriters, WeldedMeshesKeepTheWeldsIndicesAndVertices) {
    for (int surface : {Sphere, Cone}) {
        const std::vector<Triangle> reference = libraryPass(surface, 0.05f, 0.0);
        // Welding may move a corner slightly, so the files are held to the welded vertices bit for
        // bit, and to the reference only within a tolerance.
        const IndexedMesh welded = weldVertices(reference);
        for (const Format& format : formats) {
            SCOPED_TRACE(std::string(format.name) + " of surface " + std::to_string(surface));
            const ReadMesh read = format.read(written(format, welded));
            ASSERT_EQ(read.error, "");
            ASSERT_EQ(read.faces.size(), reference.size());
            const std::vector<Triangle> back = faceTriangles(read);
            for (std::size_t i = 0; i < reference.size(); ++i) {
                for (int j = 0; j < 3; ++j) {
                    const Point& shared = welded.vertices[welded.faces[i][j]];
                    ASSERT_TRUE(sameBits(back[i].vertex[j], shared));
                    ASSERT_LE(std::fabs(double(shared.x) - reference[i].vertex[j].x), 1e-6);
                    if (format.indexed) {
                        // The cast gives both sides the reader's 64-bit index type.
                        ASSERT_EQ(read.faces[i][j], std::int64_t(welded.faces[i][j]));
                    }
                }
            }
            // Without shared vertices, STL repeats a welded vertex for each triangle using it, so
            // its vertex count says nothing about the weld.
            if (format.indexed) {
                EXPECT_EQ(read.vertices.size(), welded.vertices.size());
            } else {
                expectStlNormals(read);
            }
        }
    }
}

TEST(MeshWriters, AwkwardFloatsSurviveTheRoundTrip) {
    // Signed zero, the smallest subnormal, the largest float, and values whose
    // shortest decimal needs all nine digits.
    const std::vector<Triangle> triangles = {
        Triangle{{{-0.0f, 0.0f, FLT_TRUE_MIN},
                  {FLT_MAX, -FLT_MAX, 0.1f},
                  {1.0f / 3.0f, 16777215.0f, -1e-38f}}},
        Triangle{{{0.949999988f, std::nextafter(1.0f, 2.0f), 1.0499991f}, {0, 0, 0}, {0, 0, 0}}}};
    const IndexedMesh mesh = indexTriangles(triangles);
    for (const Format& format : formats) {
        const ReadMesh read = format.read(written(format, mesh));
        ASSERT_EQ(read.error, "") << format.name;
        ASSERT_EQ(read.vertices.size(), 6u) << format.name;
        for (std::size_t v = 0; v < 6; ++v) {
            EXPECT_TRUE(sameBits(read.vertices[v], mesh.vertices[v])) << format.name << " " << v;
        }
        // Index 1 is the second triangle. The first spans FLT_MAX to -FLT_MAX, where products of
        // edge lengths leave the float range, and its normal is not compared.
        if (!format.indexed) {
            // The second triangle has no area: its stored normal is zero.
            EXPECT_TRUE(sameBits(read.normals[1], Point{0.0f, 0.0f, 0.0f}));
        }
    }
}

// With no vertices and no faces, the writer must still report success and the reader must accept
// the result.
TEST(MeshWriters, EmptyMeshIsAValidEmptyFile) {
    for (const Format& format : formats) {
        const ReadMesh read = format.read(written(format, IndexedMesh{}));
        EXPECT_EQ(read.error, "") << format.name;
        EXPECT_TRUE(read.faces.empty()) << format.name;
    }
}

TEST(MeshWriters, ReportAFullDevice) {
    // On Linux this device opens normally but fails each write for lack of space.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    const IndexedMesh mesh = indexTriangles(libraryPass(Torus, 0.05f, 0.0));
    for (const Format& format : formats) {
        EXPECT_FALSE(format.write(full, mesh, "full")) << format.name;
        // The error flag stays set on a stream until cleared; left alone, it could make the next
        // format report a failure it did not meet itself.
        std::clearerr(full);
    }
    std::fclose(full);
}
