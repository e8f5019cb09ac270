// Every format written and read back with the test's own readers: the triangle
// count and every vertex, bit for bit, against the library's marching pass.
#include "mesh/writers.h"

#include "app/view_state.h"
#include "mc/face_normal.h"
#include "mesh/label_writers.h"
#include "mesh/weld.h"
#include "tests/support/mesh_readers.h"
#include "tests/tools/tool_process.h"
#include "extract/viewer_exact_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

namespace {

using Writer = bool (*)(std::FILE*, const IndexedMesh&, const std::string&);
using CornerWriter = bool (*)(std::FILE*, const std::vector<Triangle>&, const std::string&);
using Reader = std::function<ReadMesh(const std::string&)>;

// One row per format, so that a test can loop over all of them with the same body. The name serves
// in failure traces and as the file extension of the empty meshes written to disk.
struct Format {
    const char* name;
    // A function pointer carries no default arguments, so this has to be an overload that takes
    // exactly the file, the mesh and the comment. Precision and thread count are passed only by
    // the tests that call the writers directly.
    Writer write;
    // The same format for a triangle array, each corner a vertex of its own.
    CornerWriter writeCorners;
    Reader read;
    // STL has no shared vertices: welding only moves its corners onto shared ones.
    bool indexed;
};

// The order matters: later tests take formats[0] as OBJ, formats[1] as PLY and formats[2] as STL,
// and one pairs its own array of writers with these rows by index. Each writer's name stands twice
// because the member's pointer type picks the overload, first for a mesh, then for a triangle
// array.
const Format formats[] = {{"obj", writeObj, writeObj, readObj, true},
                          {"ply", writePly, writePly, readPly, true},
                          {"stl", writeStl, writeStl, readStl, false}};

// What one writer put into a file.
template <class Write> std::string writtenBy(const Write& write) {
    // tmpfile opens for update in binary mode, so the bytes come back untranslated, and the file
    // goes away when it is closed.
    std::FILE* file = std::tmpfile();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string does not allow.
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(write(file));
    // C allows a stream to turn from output to input only after a flush or a repositioning, so
    // both stand between the writer and the first fread.
    std::fflush(file);
    std::string bytes;
    std::rewind(file);
    char buffer[65536] = {};
    // Appends by count and not as a C string, because binary PLY and STL hold zero bytes. A short
    // last block is normal; a count of zero ends the loop.
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.append(buffer, n);
    }
    std::fclose(file);
    return bytes;
}

std::string written(const Format& format, const IndexedMesh& mesh,
                    const std::string& comment = "test mesh") {
    return writtenBy([&](std::FILE* file) { return format.write(file, mesh, comment); });
}

std::string written(const Format& format, const std::vector<Triangle>& triangles,
                    const std::string& comment = "test mesh") {
    return writtenBy(
        [&](std::FILE* file) { return format.writeCorners(file, triangles, comment); });
}

// Recomputes each normal from the corners that came out of the file, so no source mesh is needed.
// The comparison is by bits, so the STL writer has to arrive at the very result of flatNormal on
// the corners as stored. A failed ASSERT leaves only this helper; the calling test goes on.
void expectStlNormals(const ReadMesh& read) {
    const std::vector<Triangle> triangles = faceTriangles(read);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        Point expected{0.0f, 0.0f, 0.0f};
        flatNormal(triangles[i], expected);
        ASSERT_TRUE(sameBits(read.normals[i], expected)) << "face " << i;
    }
}

} // namespace

// Two sources meet here: the viewer's pass is what gets written, the library's pass is what it is
// compared with. A failure can therefore come from the passes drifting apart in a bit or in
// triangle order as well as from a writer or reader.
TEST(MeshWriters, EveryFormatReadsBackAsTheLibrarysPass) {
    for (int surface : {Sphere, Torus, Cone, Spindle}) {
        const std::vector<Triangle> reference = libraryPass(surface, 0.05f, 0.0);
        const TriangleSoup pass = viewerTriangles(surface, 0.05f, 0.0);
        for (const Format& format : formats) {
            SCOPED_TRACE(std::string(format.name) + " of surface " + std::to_string(surface));
            const ReadMesh read = format.read(written(format, pass.triangles));
            ASSERT_EQ(read.error, "");
            ASSERT_EQ(read.faces.size(), reference.size());
            // The triangle array overload shares nothing, so even OBJ and PLY hold three vertices
            // per triangle. The counts are asserted before the loop because it indexes the read
            // faces by the reference's size.
            ASSERT_EQ(read.vertices.size(), 3 * reference.size());
            const std::vector<Triangle> back = faceTriangles(read);
            for (std::size_t i = 0; i < reference.size(); ++i) {
                for (int j = 0; j < 3; ++j) {
                    ASSERT_TRUE(sameBits(back[i].vertex[j], reference[i].vertex[j]))
                        << "triangle " << i << " vertex " << j;
                }
            }
            // Only STL stores a normal per face; the OBJ and PLY files written here carry no
            // normals.
            if (!format.indexed) {
                expectStlNormals(read);
            }
        }
    }
}

// Relies on weldVertices keeping one face per input triangle in the input's order: face i of the
// weld is compared with triangle i of the reference, and a dropped face would already fail the
// count.
TEST(MeshWriters, WeldedMeshesKeepTheWeldsIndicesAndVertices) {
    for (int surface : {Sphere, Cone}) {
        const std::vector<Triangle> reference = libraryPass(surface, 0.05f, 0.0);
        const IndexedMesh welded = weldVertices(reference);
        for (const Format& format : formats) {
            SCOPED_TRACE(std::string(format.name) + " of surface " + std::to_string(surface));
            const ReadMesh read = format.read(written(format, welded));
            ASSERT_EQ(read.error, "");
            ASSERT_EQ(read.faces.size(), reference.size());
            const std::vector<Triangle> back = faceTriangles(read);
            for (std::size_t i = 0; i < reference.size(); ++i) {
                for (int j = 0; j < 3; ++j) {
                    const Vertex& shared = welded.vertices[welded.faces[i][j]];
                    ASSERT_TRUE(sameBits(back[i].vertex[j], shared));
                    // Welding may put a shared vertex slightly off the corner it replaces, so this
                    // comparison has a tolerance while the one between file and weld is exact.
                    ASSERT_LE(std::fabs(double(shared.x) - reference[i].vertex[j].x), 1e-6);
                    if (format.indexed) {
                        // OBJ counts vertices from 1 and PLY from 0, so equal indices here also
                        // mean that the OBJ reader has undone the offset.
                        ASSERT_EQ(read.faces[i][j], std::int64_t(welded.faces[i][j]));
                    }
                }
            }
            if (format.indexed) {
                EXPECT_EQ(read.vertices.size(), welded.vertices.size());
            } else {
                expectStlNormals(read);
            }
        }
    }
}

TEST(MeshWriters, TriangleArraysAreWrittenAsTheirCornerMeshes) {
    // Straight from the triangles, the bytes of the mesh that gives each corner a
    // vertex of its own: empty, one triangle, and a whole pass.
    const std::vector<std::vector<Triangle>> cases = {{},
                                                      {triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0})},
                                                      viewerTriangles(Torus, 0.1f, 0.0).triangles};
    for (const std::vector<Triangle>& triangles : cases) {
        for (const Format& format : formats) {
            SCOPED_TRACE(std::string(format.name) + " of " + std::to_string(triangles.size()) +
                         " triangles");
            // Comparing bytes also pins what a reader would let pass, such as header text, number
            // formatting and the order of records.
            EXPECT_EQ(written(format, triangles), written(format, indexTriangles(triangles)));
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
        // Two triangles of three corners. The last two corners are both the origin, so six
        // vertices also show that equal corners are not merged on the way.
        ASSERT_EQ(read.vertices.size(), 6u) << format.name;
        for (std::size_t v = 0; v < 6; ++v) {
            EXPECT_TRUE(sameBits(read.vertices[v], mesh.vertices[v])) << format.name << " " << v;
        }
        if (!format.indexed) {
            // The second triangle has no area: its stored normal is zero.
            EXPECT_TRUE(sameBits(read.normals[1], Point{0.0f, 0.0f, 0.0f}));
        }
    }
}

TEST(MeshWriters, CoordinatesAreExactlyPrintfsNineDigits) {
    // A stride through every bit pattern reaches every exponent, subnormals and
    // both signs; then the values with their own edge: zeros, the extremes,
    // integers, powers of ten and their neighbours.
    std::vector<float> values;
    // The counter has 64 bits because a 32-bit one would wrap and never reach the bound. The
    // stride gives about 1.05 million patterns; an exponent spans 2^23 of them, so each is hit
    // about 2049 times, and an odd stride varies the low mantissa bits too.
    for (std::uint64_t bits = 0; bits < (std::uint64_t(1) << 32); bits += 4093) {
        const std::uint32_t b = std::uint32_t(bits);
        float v = 0.0f;
        // Copying the bytes gives the float with exactly this pattern; a cast would convert the
        // number instead, and reading through a float pointer would break the aliasing rules.
        std::memcpy(&v, &b, sizeof v);
        values.push_back(v);
    }
    for (float v : {0.0f, -0.0f, FLT_TRUE_MIN, -FLT_TRUE_MIN, FLT_MIN, FLT_MAX, -FLT_MAX,
                    std::nextafter(FLT_MIN, 0.0f), 16777216.0f, 16777215.0f, 123456789.0f, 1e9f,
                    0.1f, 0.3f, 1.0f / 3.0f, -2.5f, std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
        values.push_back(v);
    }
    // These are the ends of what a float can hold: the float nearest to 1e-45 is the smallest
    // subnormal, and 1e39 would overflow. The neighbours on both sides catch a wrong decimal
    // exponent where the number of digits changes.
    for (int e = -45; e <= 38; ++e) {
        const float p = single(std::pow(10.0, e));
        values.insert(values.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, FLT_MAX)});
    }
    for (int i = -100000; i <= 100000; i += 7) {
        values.push_back(float(i));
    }
    // And a quarter of a million random bit patterns.
    std::mt19937 random(20261225);
    // The seed is fixed and the standard defines the generator's output, so every run tests the
    // same patterns.
    for (int i = 0; i < 250000; ++i) {
        const std::uint32_t b = std::uint32_t(random());
        float v = 0.0f;
        std::memcpy(&v, &b, sizeof v);
        values.push_back(v);
    }
    std::size_t checked = 0;
    for (float v : values) {
        // A NaN has no one spelling to compare. Infinities are not skipped, so formatCoordinate
        // has to spell them as printf does.
        if (std::isnan(v)) {
            continue;
        }
        char expected[64] = {};
        // Nine significant digits are enough to give any float back exactly, which the bit for bit
        // round trips of OBJ rest on.
        std::snprintf(expected, sizeof expected, "%.9g", double(v));
        char got[64] = {};
        // The formatter returns the end of its text, and the string is cut there, so the test does
        // not depend on a terminating zero.
        char* end = formatCoordinate(got, v);
        ASSERT_EQ(std::string(got, std::size_t(end - got)), std::string(expected))
            << "bits " << bitsOf(v);
        ++checked;
    }
    // Keeps the test from passing on too few values. The sources add up to about 1,328,000, and
    // one pattern in 256 is a NaN, which leaves some 1,323,000.
    EXPECT_GT(checked, 1250000u);
}

TEST(MeshWriters, NormalsGoIntoObjAndPly) {
    IndexedMesh mesh = indexTriangles(libraryPass(Sphere, 0.1f, 0.0));
    for (const Vertex& p : mesh.vertices) {
        const double r = std::sqrt(double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z);
        // Normals run parallel to the vertices: entry i belongs to vertex i, so exactly one is
        // pushed for each vertex.
        mesh.normals.push_back(Point{single(p.x / r), single(p.y / r), single(p.z / r)});
    }
    // Replaced by values that are easy to lose, a signed zero and the smallest subnormal, so that
    // normals are held to the same exactness as positions.
    mesh.normals[0] = Point{-0.0f, FLT_TRUE_MIN, 1.0f};

    // OBJ: a vn line after each v line, and faces naming vertex and normal alike.
    std::istringstream obj(written(formats[0], mesh));
    // The lines are parsed here and not by readObj because the order of v and vn lines is part of
    // the check.
    std::vector<Point> vertices;
    std::vector<Point> normals;
    std::string line;
    std::size_t faces = 0;
    while (std::getline(obj, line)) {
        std::istringstream words(line);
        std::string kind, a, b, c;
        words >> kind >> a >> b >> c;
        if (kind == "v" || kind == "vn") {
            // strtof parses each word on its own, keeps the sign of a negative zero and reads
            // subnormals back.
            const Point p{std::strtof(a.c_str(), nullptr), std::strtof(b.c_str(), nullptr),
                          std::strtof(c.c_str(), nullptr)};
            (kind == "v" ? vertices : normals).push_back(p);
            // Forces strict alternation: after a v line there is one vertex more than normals,
            // after a vn line the counts are equal. Two v lines in a row would give 2 against 0 +
            // 1 and fail.
            ASSERT_EQ(vertices.size(), normals.size() + (kind == "v" ? 1 : 0)) << line;
        } else if (kind == "f") {
            // OBJ counts from 1, so the face {0, 1, 2} must read "f 1//1 2//2 3//3". The gap
            // between the slashes is the place of a texture index, which these meshes do not have.
            const auto& f = mesh.faces[faces++];
            const std::string expected = "f " + std::to_string(f[0] + 1) + "//" +
                                         std::to_string(f[0] + 1) + " " + std::to_string(f[1] + 1) +
                                         "//" + std::to_string(f[1] + 1) + " " +
                                         std::to_string(f[2] + 1) + "//" + std::to_string(f[2] + 1);
            ASSERT_EQ(line, expected);
        }
    }
    ASSERT_EQ(faces, mesh.faces.size());
    ASSERT_EQ(normals.size(), mesh.normals.size());
    for (std::size_t i = 0; i < normals.size(); ++i) {
        ASSERT_TRUE(sameBits(vertices[i], mesh.vertices[i])) << i;
        ASSERT_TRUE(sameBits(normals[i], mesh.normals[i])) << i;
    }

    // PLY: three more float properties, interleaved with the position.
    const std::string ply = written(formats[1], mesh);
    // The text starts at z and ends at the face element, so finding it whole proves that the three
    // normal properties follow the position directly and that nothing comes after them.
    const std::string properties = "property float z\nproperty float nx\nproperty float ny\n"
                                   "property float nz\nelement face ";
    ASSERT_NE(ply.find(properties), std::string::npos);
    // 11 is the length of "end_header" and its newline, so body is the offset of the first vertex
    // record.
    const std::size_t body = ply.find("end_header\n") + 11;
    // A vertex takes 24 bytes, six floats of 4. A face takes 13, one count byte and three 4-byte
    // indices. Equality also rules out padding and trailing bytes.
    ASSERT_EQ(ply.size(), body + 24 * mesh.vertices.size() + 13 * mesh.faces.size());
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        Point p[2];
        // Copies position and normal in one go, which needs Point to be three packed floats and a
        // host that is little-endian like the file. The header's length sets the alignment of the
        // body, so the bytes are copied and not read in place.
        std::memcpy(p, ply.data() + body + 24 * i, sizeof p);
        ASSERT_TRUE(sameBits(p[0], mesh.vertices[i]) && sameBits(p[1], mesh.normals[i])) << i;
    }
}

TEST(MeshWriters, StlHeaderIsWholeWordsPaddedToEightyBytes) {
    // 91 characters long, so it has to be shortened. The last comma that fits stands after 56
    // characters, and the text is cut there, dropping the whole iso level clause and not part of
    // its number.
    const std::string spindle =
        "spindle from marching-cubes-mesh, cell size 0.0500000007, iso level "
        "0.010000000000000000208";
    // The text is what must be left of the comment before the spaces that fill the header up to 80
    // bytes.
    struct Case {
        std::string comment;
        std::string text;
    };
    // With no comma in reach the cut falls on a space: the second comment keeps 78 characters, as
    // its next word would end at 83. 81 characters without a break leave nothing, while 80 fit
    // exactly. A newline becomes a space. A comment that starts with "solid" gets a prefix,
    // because that word opens a text STL and readers may take the binary file for one.
    const Case cases[] = {
        {spindle, "spindle from marching-cubes-mesh, cell size 0.0500000007"},
        {"a-very-long-first-clause-of-the-comment-without-any-comma-but-with a few words "
         "that run past eighty, next",
         "a-very-long-first-clause-of-the-comment-without-any-comma-but-with a few words"},
        {"sphere, cell 0.05", "sphere, cell 0.05"},
        {"two\nlines", "two lines"},
        {"solid cube", "binary STL: solid cube"},
        {std::string(81, 'x'), ""},
        {std::string(80, 'y'), std::string(80, 'y')},
    };
    for (const Case& c : cases) {
        const std::string header = stlHeader(c.comment);
        ASSERT_EQ(header.size(), 80u) << c.comment;
        EXPECT_EQ(header, c.text + std::string(80 - c.text.size(), ' ')) << c.comment;
        // The mesh must have faces: an empty one is written as a text STL, which has no 80-byte
        // header.
        const IndexedMesh one = indexTriangles(libraryPass(Sphere, 0.5f, 0.0));
        EXPECT_EQ(written(formats[2], one, c.comment).substr(0, 80), header);
    }
}

TEST(MeshWriters, EmptyMeshesAreReadByPeersAsEmpty) {
    // assimp's validation refuses every scene without a mesh, so it reads raw (-r);
    // VTK reads all three. A binary STL of no facets is taken for broken text by
    // both, and assimp refuses an empty PLY in every form, so the checks are these.
    ScratchFolder folder;
    for (const Format& format : formats) {
        const std::string path = folder.file(std::string("empty.") + format.name);
        writeText(path, written(format, IndexedMesh{}));
    }
    EXPECT_EQ(fileBytes(folder.file("empty.stl")), "solid test mesh\nendsolid test mesh\n");
    EXPECT_EQ(fileBytes(folder.file("empty.obj")), "# test mesh\n# no faces: the mesh is empty\n");
    EXPECT_EQ(fileBytes(folder.file("empty.ply")), "ply\n"
                                                   "format binary_little_endian 1.0\n"
                                                   "comment test mesh\n"
                                                   "element vertex 0\n"
                                                   "property float x\n"
                                                   "property float y\n"
                                                   "property float z\n"
                                                   "element face 0\n"
                                                   "property list uchar int vertex_indices\n"
                                                   "end_header\n");
    EXPECT_EQ(readPly(fileBytes(folder.file("empty.ply"))).error, "");
    for (const char* name : {"empty.obj", "empty.stl"}) {
        // The status of a pipeline is that of its last command, so system returns 0 only if grep
        // finds a mesh count of 0 or 1. This needs assimp on the path; without it nothing matches
        // and the check fails.
        const std::string command =
            "assimp info " + folder.file(name) + " -r 2>&1 | grep -q '^Meshes:  *[01]$'";
        EXPECT_EQ(std::system(command.c_str()), 0) << name;
    }
    // Exits with 1 at the first reader that reports an error code or finds a cell, and with 0 only
    // when all three files load as empty.
    const std::string script =
        "import sys, vtk\n"
        "for cls, name in ((vtk.vtkOBJReader, 'obj'), (vtk.vtkPLYReader, 'ply'),\n"
        "                  (vtk.vtkSTLReader, 'stl')):\n"
        "    r = cls(); r.SetFileName(sys.argv[1] + '/empty.' + name); r.Update()\n"
        "    if r.GetErrorCode() != 0 or r.GetOutput().GetNumberOfCells() != 0: sys.exit(1)\n";
    writeText(folder.file("read.py"), script);
    // Both output streams go into the log, so that a failure can show what Python or VTK printed.
    const std::string command = "/usr/bin/python3 " + folder.file("read.py") + " " + folder.path() +
                                " > " + folder.file("vtk.log") + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << fileBytes(folder.file("vtk.log"));
    // VTK can print an error and still leave the error code at zero, so the log is searched as
    // well as the exit status.
    EXPECT_EQ(fileBytes(folder.file("vtk.log")).find("ERR"), std::string::npos)
        << fileBytes(folder.file("vtk.log"));
}

TEST(MeshWriters, ReportAFullDevice) {
    // On Linux this device opens normally and fails every write with ENOSPC, which stands in for a
    // disk that is full.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // A mesh of one piece, and one of many pieces written on every core.
    for (float cell : {0.05f, 0.0125f}) {
        const std::vector<Triangle> triangles = libraryPass(Torus, cell, 0.0);
        const IndexedMesh mesh = indexTriangles(triangles);
        for (const Format& format : formats) {
            // Cleared so that an ENOSPC left over from the format before cannot satisfy the check
            // below. The writer has to keep errno intact from the failed write until it returns.
            errno = 0;
            EXPECT_FALSE(format.write(full, mesh, "full")) << format.name;
            EXPECT_EQ(errno, ENOSPC) << format.name;
            // A stream's error flag stays set until it is cleared. Without this the next writer
            // could report failure because of the last one's error and not its own.
            std::clearerr(full);
            EXPECT_FALSE(format.writeCorners(full, triangles, "full")) << format.name;
            std::clearerr(full);
        }
    }
    std::fclose(full);
}

namespace {

// A vertex per value, whose x, y and z are values i, i + 1 and i + 2 (round to the
// first), and a face per three vertices.
IndexedMesh meshOfValues(const std::vector<double>& values) {
    IndexedMesh mesh;
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Each value stands once as x, once as y and once as z, so every one passes through every
        // coordinate's place. With 18 values the last vertex takes values 17, 0 and 1.
        mesh.vertices.push_back(Vertex{values[i], values[(i + 1) % n], values[(i + 2) % n]});
    }
    // The sum on the left avoids subtracting from an unsigned size, which would wrap for fewer
    // than three vertices. One or two vertices left over get no face; 18 vertices give 6 faces.
    for (std::uint32_t f = 0; f + 3 <= mesh.vertices.size(); f += 3) {
        mesh.faces.push_back({f, f + 1, f + 2});
    }
    return mesh;
}

// Uses the same comment text as the default of written, because the results of the two are
// compared byte for byte.
std::string writtenAs(Precision precision, bool ply, const IndexedMesh& mesh) {
    return writtenBy([&](std::FILE* file) {
        return ply ? writePly(file, mesh, "test mesh", precision)
                   : writeObj(file, mesh, "test mesh", precision);
    });
}

} // namespace

TEST(MeshWriters, DoublesSurviveTheRoundTripBitForBit) {
    // Signed zero, the smallest subnormal and the largest double, positions far from
    // the origin that no float holds to a cell, values beyond the float range, and
    // values whose shortest decimal needs all seventeen digits.
    const std::vector<double> values = {-0.0,
                                        0.0,
                                        DBL_TRUE_MIN,
                                        -DBL_MAX,
                                        DBL_MAX,
                                        0.1,
                                        1.0 / 3.0,
                                        1e7 + 0.1,
                                        std::nextafter(1e7, 0.0),
                                        1e39,
                                        -7.4999999999999993e+39,
                                        9007199254740991.0,
                                        1e-310,
                                        std::acos(-1.0) * 1e300,
                                        double(0.05f),
                                        5e-324 * 3.0,
                                        -123456789.123456789,
                                        std::nextafter(1.0, 2.0)};
    IndexedMesh mesh = meshOfValues(values);
    for (bool normals : {false, true}) {
        // Assigning a count of zero empties the normals, so the same mesh serves the round without
        // them and the round with one per vertex.
        mesh.normals.assign(normals ? mesh.vertices.size() : 0, Point{-0.0f, FLT_TRUE_MIN, 1.0f});
        for (bool ply : {false, true}) {
            SCOPED_TRACE(std::string(ply ? "ply" : "obj") + (normals ? " with normals" : ""));
            const std::string bytes = writtenAs(Precision::Double, ply, mesh);
            const ReadMesh read = ply ? readPly(bytes) : readObj(bytes);
            ASSERT_EQ(read.error, "");
            ASSERT_EQ(read.positions.size(), mesh.vertices.size());
            for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
                EXPECT_TRUE(sameBits(read.positions[v], mesh.vertices[v])) << v;
            }
            ASSERT_EQ(read.faces.size(), mesh.faces.size());
            // Without normals both sides are zero, so this also fails if a writer puts normals
            // into a file that should have none.
            ASSERT_EQ(read.vertexNormals.size(), mesh.normals.size());
            for (std::size_t v = 0; v < mesh.normals.size(); ++v) {
                EXPECT_TRUE(sameBits(read.vertexNormals[v], mesh.normals[v])) << v;
            }
            if (ply) {
                // x, y and z as doubles; the normals stay floats.
                EXPECT_TRUE(read.doubles);
                EXPECT_NE(bytes.find("property double x\nproperty double y\nproperty double z\n" +
                                     std::string(normals ? "property float nx\n" : "element face")),
                          std::string::npos);
            }
        }
    }
    // Written as floats, the same mesh is today's file: every coordinate rounded once.
    mesh.normals.clear();
    // The overload without a precision has to mean floats. The mesh holds values such as 1e39 that
    // no float can, and writtenBy still expects success: the writers do not refuse them, and
    // reporting them is left to checkPositions.
    EXPECT_EQ(writtenAs(Precision::Float, true, mesh), written(formats[1], mesh));
    EXPECT_EQ(writtenAs(Precision::Float, false, mesh), written(formats[0], mesh));
    // The viewer's triangles are floats: as doubles they are the same numbers.
    const std::vector<Triangle> triangles = viewerTriangles(Torus, 0.1f, 0.0).triangles;
    for (bool ply : {false, true}) {
        const std::string corners = writtenBy([&](std::FILE* file) {
            return ply ? writePly(file, triangles, "test mesh", Precision::Double)
                       : writeObj(file, triangles, "test mesh", Precision::Double);
        });
        EXPECT_EQ(corners, writtenAs(Precision::Double, ply, indexTriangles(triangles)));
        const ReadMesh read = ply ? readPly(corners) : readObj(corners);
        ASSERT_EQ(read.positions.size(), 3 * triangles.size());
        for (std::size_t v = 0; v < read.positions.size(); ++v) {
            // Vertex v is corner v % 3 of triangle v / 3, so vertex 7 is corner 1 of triangle 2.
            ASSERT_TRUE(sameBits(read.positions[v], triangles[v / 3].vertex[v % 3])) << v;
        }
    }
}

TEST(MeshWriters, DoubleCoordinatesAreExactlyPrintfsSeventeenDigits) {
    // A stride through the bit patterns reaches every exponent, subnormals and both
    // signs, and a quarter of a million random ones any mantissa; every one printed
    // reads back as itself.
    std::vector<std::uint64_t> patterns;
    // The step is a little over 2^46, which gives about 262,000 patterns, 64 for each exponent;
    // the odd addend varies the low bits. The bound lies one step below the largest value, so that
    // adding the step cannot wrap around and start the loop again.
    for (std::uint64_t bits = 0, step = (std::uint64_t(1) << 46) + 12345;
         bits < ~std::uint64_t(0) - step; bits += step) {
        patterns.push_back(bits);
    }
    std::mt19937_64 random(20261225);
    for (int i = 0; i < 250000; ++i) {
        patterns.push_back(random());
    }
    std::size_t checked = 0;
    for (const std::uint64_t bits : patterns) {
        double v = 0.0;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isnan(v)) {
            continue;
        }
        char expected[64] = {};
        std::snprintf(expected, sizeof expected, "%.17g", v);
        char got[64] = {};
        char* end = formatDoubleCoordinate(got, v);
        ASSERT_EQ(std::string(got, std::size_t(end - got)), std::string(expected)) << bits;
        // Infinities are compared as text only. memcmp tells -0 from 0, which == would not, and
        // the expected text can stand for the formatter's because the two were just found equal.
        if (std::isfinite(v)) {
            const double back = std::strtod(expected, nullptr);
            ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << expected;
        }
        ++checked;
    }
    // About 512,000 patterns are made and only one in 2048 is a NaN, so a count below this means
    // that a loop has shrunk.
    EXPECT_GT(checked, 450000u);
}

TEST(MeshWriters, PositionsAreCheckedForWhatTheFileCanHold) {
    // Also used as a tolerance: with an infinite one no move is too coarse, so in the case just
    // above FLT_MAX only the range check can raise the fault. That value is below 2^128 but past
    // the midpoint between it and FLT_MAX, so it rounds to infinity.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Vertex> vertices;
        Precision precision;
        double tolerance;
        // A position that is not finite outranks one beyond the float range: in the case "not
        // finite" vertex 0 holds 1e39, yet the check must name the infinity at vertex 1. Within
        // one kind of fault the first vertex is named.
        PositionCheck::Fault fault;
        // The vertex the check names, and the largest move by the rounding.
        std::size_t at;
        // The largest move of a single coordinate, not the distance moved: {0.1, 0.2, 0.3} expects
        // the error of 0.3 alone. It is zero for double precision and for the faults NotFinite and
        // BeyondFloat.
        double error;
    };
    // For the cases at 1e7: between 2^23 and 2^24 floats are whole numbers, so 1e7 + 0.25 moves by
    // 0.25 and 1e7 + 0.5 by 0.5. Vertex 1 is named with an error of 0.5, which is too coarse for a
    // tolerance of 1e-3 and fine for 1.0.
    const Case cases[] = {
        {"floats near the origin",
         {{0.25, -1.0, 0.5}, {0.1, 0.2, 0.3}},
         Precision::Float,
         1e-6,
         PositionCheck::None,
         1,
         std::fabs(double(0.3f) - 0.3)},
        {"1e7 away, one cell of 1",
         {{1e7 + 0.25, 0.0, 0.0}, {1e7 + 0.5, 1e7, 3.0}},
         Precision::Float,
         1e-3,
         PositionCheck::TooCoarse,
         1,
         0.5},
        {"1e7 away, cells of 1e3",
         {{1e7 + 0.25, 0.0, 0.0}, {1e7 + 0.5, 1e7, 3.0}},
         Precision::Float,
         1.0,
         PositionCheck::None,
         1,
         0.5},
        {"1e7 away in double",
         {{1e7 + 0.25, 0.0, 0.0}},
         Precision::Double,
         1e-3,
         PositionCheck::None,
         0,
         0.0},
        {"beyond the float range",
         {{0.0, 0.0, 0.5}, {1e39, 0.0, 0.5}, {-1e39, 0.0, 0.0}},
         Precision::Float,
         1e36,
         PositionCheck::BeyondFloat,
         1,
         0.0},
        {"beyond the float range in double",
         {{0.0, 0.0, 0.5}, {1e39, 0.0, 0.5}},
         Precision::Double,
         1e36,
         PositionCheck::None,
         0,
         0.0},
        {"rounds up to the float infinity",
         {{double(FLT_MAX) * (1.0 + 0x1p-24), 0.0, 0.0}},
         Precision::Float,
         inf,
         PositionCheck::BeyondFloat,
         0,
         0.0},
        {"not finite",
         {{1e39, 0.0, 0.0}, {0.0, inf, 0.0}, {std::nan(""), 0.0, 0.0}},
         Precision::Float,
         1.0,
         PositionCheck::NotFinite,
         1,
         0.0},
        {"not a number in double",
         {{0.0, 0.0, 0.0}, {0.0, 0.0, std::nan("")}},
         Precision::Double,
         1.0,
         PositionCheck::NotFinite,
         1,
         0.0},
        {"equal moves name the first",
         {{0.5, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.0, 0.1, 0.0}},
         Precision::Float,
         1e-6,
         PositionCheck::None,
         1,
         std::fabs(double(0.1f) - 0.1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexedMesh mesh;
        mesh.vertices.assign(c.vertices.begin(), c.vertices.end());
        const PositionCheck check = checkPositions(mesh, c.precision, c.tolerance);
        EXPECT_EQ(check.fault, c.fault);
        // With no fault and no move there is no vertex to name, so the position is not compared
        // with the table then, and the case's index means nothing.
        if (c.fault != PositionCheck::None || c.error > 0.0) {
            EXPECT_TRUE(sameBits(check.position, c.vertices[c.at]));
        }
        EXPECT_EQ(check.error, c.error);
        // Held in blocks cut anywhere, an empty one between them, the vertices are
        // checked as one run, on one thread or on several.
        for (std::size_t cut = 0; cut <= c.vertices.size(); ++cut) {
            SCOPED_TRACE(cut);
            // The middle block stays empty, and the cuts at 0 and at the full size empty the first
            // or last one too. Three vertices cut at 1 give blocks of 1, 0 and 2.
            std::vector<IndexedMesh> blocks(3);
            blocks[0].vertices.assign(c.vertices.begin(), c.vertices.begin() + cut);
            blocks[2].vertices.assign(c.vertices.begin() + cut, c.vertices.end());
            for (const int threads : {1, 3}) {
                const PositionCheck inBlocks =
                    checkPositions(blocks, c.precision, c.tolerance, threads);
                EXPECT_EQ(inBlocks.fault, check.fault) << threads;
                // Compared even when nothing was found, so the position must not depend on blocks
                // or threads. In the case of equal moves a cut at 2 puts the two in different
                // blocks, and the earlier one still has to win.
                EXPECT_TRUE(sameBits(inBlocks.position, check.position)) << threads;
                EXPECT_EQ(inBlocks.error, check.error) << threads;
            }
        }
    }
}

TEST(MeshWriters, LargeMeshesAreTheSameFileOnEveryThreadCount) {
    // Meshes of many pieces in every format and precision, with normals and without:
    // each reads back as the mesh, vertex for vertex and face for face, and every
    // thread count writes the same bytes as one.
    IndexedMesh mesh = weldVertices(viewerTriangles(Sphere, 0.0125f, 0.0).triangles);
    // A copy, so that the first mesh stays without normals and both kinds can be written.
    IndexedMesh withNormals = mesh;
    for (const Vertex& p : withNormals.vertices) {
        const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        withNormals.normals.push_back(Point{single(p.x / r), single(p.y / r), single(p.z / r)});
    }
    struct Case {
        const char* name;
        // The mesh the lambda writes, kept here as well so that the file read back can be compared
        // with it.
        const IndexedMesh* mesh;
        std::function<bool(std::FILE*, int)> write;
        Reader read;
        Precision precision;
        // STL gives each face corners of its own.
        bool shared;
    };
    const Case cases[] = {
        {"obj", &mesh,
         [&](std::FILE* f, int t) { return writeObj(f, mesh, "m", Precision::Float, t); }, readObj,
         Precision::Float, true},
        {"obj of doubles with normals", &withNormals,
         [&](std::FILE* f, int t) { return writeObj(f, withNormals, "m", Precision::Double, t); },
         readObj, Precision::Double, true},
        {"ply with normals", &withNormals,
         [&](std::FILE* f, int t) { return writePly(f, withNormals, "m", Precision::Float, t); },
         readPly, Precision::Float, true},
        {"ply of doubles", &mesh,
         [&](std::FILE* f, int t) { return writePly(f, mesh, "m", Precision::Double, t); }, readPly,
         Precision::Double, true},
        {"stl", &mesh, [&](std::FILE* f, int t) { return writeStl(f, mesh, "m", t); }, readStl,
         Precision::Float, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string one = writtenBy([&](std::FILE* f) { return c.write(f, 1); });
        // Four pieces of 256 KB at least.
        ASSERT_GT(one.size(), std::size_t(1) << 20);
        for (int threads : {2, 7, 0}) {
            // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of
            // file.
            EXPECT_TRUE(one == writtenBy([&](std::FILE* f) { return c.write(f, threads); }))
                << threads << " threads";
        }
        const ReadMesh read = c.read(one);
        ASSERT_EQ(read.error, "");
        ASSERT_EQ(read.faces.size(), c.mesh->faces.size());
        for (std::size_t f = 0; f < read.faces.size(); ++f) {
            for (int k = 0; k < 3; ++k) {
                const Vertex& v = c.mesh->vertices[c.mesh->faces[f][std::size_t(k)]];
                // Faces are followed to their positions through the file's own indices, so the
                // same loop works for STL, whose corners are numbered differently from the mesh.
                const std::size_t at = std::size_t(read.faces[f][std::size_t(k)]);
                // In a float file the mesh's doubles have been rounded once, so the expected point
                // is rounded in the same way; a double file must give back the unrounded vertex.
                ASSERT_TRUE(c.precision == Precision::Float
                                ? sameBits(read.vertices[at], singlePoint(v))
                                : sameBits(read.positions[at], v))
                    << "face " << f;
                if (c.shared) {
                    ASSERT_EQ(at, c.mesh->faces[f][std::size_t(k)]) << "face " << f;
                }
            }
        }
        ASSERT_EQ(read.vertexNormals.size(), c.mesh->normals.size());
        for (std::size_t v = 0; v < read.vertexNormals.size(); ++v) {
            ASSERT_TRUE(sameBits(read.vertexNormals[v], c.mesh->normals[v])) << v;
        }
    }
    // The triangle arrays' writers, too.
    const std::vector<Triangle> triangles = viewerTriangles(Sphere, 0.0125f, 0.0).triangles;
    // In the order of formats, since the loop below pairs the two by index. The comment text has
    // to equal the default of written for the bytes to agree.
    const std::function<bool(std::FILE*, int)> corners[] = {
        [&](std::FILE* f, int t) {
            return writeObj(f, triangles, "test mesh", Precision::Float, t);
        },
        [&](std::FILE* f, int t) {
            return writePly(f, triangles, "test mesh", Precision::Float, t);
        },
        [&](std::FILE* f, int t) { return writeStl(f, triangles, "test mesh", t); }};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(std::string(formats[i].name) + " of a triangle array");
        const std::string one = writtenBy([&](std::FILE* f) { return corners[i](f, 1); });
        EXPECT_TRUE(one == written(formats[i], indexTriangles(triangles)));
        EXPECT_TRUE(one == writtenBy([&](std::FILE* f) { return corners[i](f, 7); }));
    }
}

TEST(LabelWriters, GroupsAndLabelsSurviveThePiecesOnEveryThreadCount) {
    // A joint mesh of many pieces whose faces take their pairs of labels in an
    // irregular order: every thread count writes the bytes of one; the OBJ names each
    // pair once, in ascending order, with its faces in the mesh's order under it; the
    // PLY holds every face's indices and labels.
    LabelMesh mesh;
    // Enough for several pieces: the PLY takes 12 * 45,000 + 21 * 90,000 = 2,430,000 bytes, well
    // over the megabyte asserted below.
    const std::size_t faces = 90000;
    for (std::size_t v = 0; v < faces / 2; ++v) {
        mesh.vertices.push_back(Vertex{double(v), 0.5 * double(v % 97), -1.0 / double(v + 1)});
    }
    // Holds both ends of the 32-bit range. The smallest is written as a difference because
    // 2147483648 does not fit an int before the minus applies. Two pairs share the label 1, so
    // sorting has to look at both labels.
    const LabelSides pairs[] = {{1, 2}, {-2147483647 - 1, 5}, {1, 3}, {2, 2147483647}, {0, 1}};
    mesh.faces.resize(faces);
    mesh.sides.resize(faces);
    for (std::size_t f = 0; f < faces; ++f) {
        const auto v = std::uint32_t(f / 2);
        // Two faces in a row share the same corners, and the remainder wraps the last ones round:
        // v = 44999 gives {44999, 0, 6}, so no index leaves the vertices.
        mesh.faces[f] = {v, (v + 1) % std::uint32_t(faces / 2), (v + 7) % std::uint32_t(faces / 2)};
        // The first faces take pairs 0, 0, 0, 0, 1, 1, 2, 3, 4, 1, so runs are uneven and all five
        // pairs occur early. The square passes 2^32 and needs the 64 bits of size_t.
        mesh.sides[f] = pairs[(f * f / 13) % 5];
    }
    auto obj = [&](int t) {
        return writtenBy([&](std::FILE* out) { return writeLabelObj(out, mesh, "labels", t); });
    };
    auto ply = [&](int t) {
        return writtenBy([&](std::FILE* out) { return writeLabelPly(out, mesh, "labels", t); });
    };
    const std::string objOne = obj(1);
    const std::string plyOne = ply(1);
    ASSERT_GT(plyOne.size(), std::size_t(1) << 20);
    for (int threads : {3, 16}) {
        EXPECT_TRUE(objOne == obj(threads)) << threads;
        EXPECT_TRUE(plyOne == ply(threads)) << threads;
    }

    // The OBJ's groups and faces, against each pair's faces in the mesh's order.
    std::istringstream lines(objOne);
    std::string line;
    std::vector<std::pair<std::int32_t, std::int32_t>> groups;
    std::vector<std::string> faceLines;
    std::vector<std::size_t> groupOfLine;
    std::size_t vertices = 0;
    while (std::getline(lines, line)) {
        if (line.compare(0, 9, "g labels_") == 0) {
            // The prefix has 9 characters, so the first label starts at 9 and the separator cannot
            // stand before 10. In "g labels_-2147483648_5" it is found at 20, and the minus sign
            // goes to stoi with its number.
            const std::size_t cut = line.find('_', 10);
            groups.emplace_back(std::stoi(line.substr(9, cut - 9)),
                                std::stoi(line.substr(cut + 1)));
        } else if (line.compare(0, 2, "v ") == 0) {
            ++vertices;
        } else if (line.compare(0, 2, "f ") == 0) {
            // A face line before the first group would belong to none, and the index taken below
            // would wrap around.
            ASSERT_FALSE(groups.empty());
            faceLines.push_back(line);
            groupOfLine.push_back(groups.size() - 1);
        }
    }
    EXPECT_EQ(vertices, mesh.vertices.size());
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));
    // In a sorted list duplicates are neighbours, so finding none proves that each pair is named
    // just once.
    EXPECT_EQ(std::adjacent_find(groups.begin(), groups.end()), groups.end());
    ASSERT_EQ(faceLines.size(), faces);
    // Runs through the file's face lines once while the loops rebuild their expected order: group
    // by group, and within a group in the mesh's order. The pairs are distinct, so each face
    // matches one group at most and the index stays within the lines.
    std::size_t next = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (std::size_t f = 0; f < faces; ++f) {
            if (std::make_pair(mesh.sides[f].back, mesh.sides[f].front) != groups[g]) {
                continue;
            }
            ASSERT_EQ(groupOfLine[next], g) << f;
            ASSERT_EQ(faceLines[next], "f " + std::to_string(mesh.faces[f][0] + 1) + " " +
                                           std::to_string(mesh.faces[f][1] + 1) + " " +
                                           std::to_string(mesh.faces[f][2] + 1));
            ++next;
        }
    }

    const std::size_t body = plyOne.find("end_header\n") + 11;
    // A vertex is three floats, 12 bytes, though the mesh holds doubles. A face is 21 bytes: the
    // count, three indices and two labels of 4 bytes each.
    ASSERT_EQ(plyOne.size(), body + 12 * mesh.vertices.size() + 21 * faces);
    for (std::size_t f = 0; f < faces; ++f) {
        const char* record = plyOne.data() + body + 12 * mesh.vertices.size() + 21 * f;
        std::int32_t values[5];
        // Skips the count byte. That leaves the integers at unaligned addresses, so they are
        // copied out; the two labels follow the three indices, back before front.
        std::memcpy(values, record + 1, sizeof values);
        ASSERT_EQ(record[0], 3);
        ASSERT_EQ(std::uint32_t(values[0]), mesh.faces[f][0]) << f;
        ASSERT_EQ(std::uint32_t(values[2]), mesh.faces[f][2]) << f;
        ASSERT_EQ(values[3], mesh.sides[f].back) << f;
        ASSERT_EQ(values[4], mesh.sides[f].front) << f;
    }
}
