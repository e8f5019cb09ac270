// Mesh file readers for the tests, decoding the binary formats byte by byte.
#include "tests/support/mesh_readers.h"

#include "field/builtin_lattice.h"
#include "field/grid.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Built from the highest byte down, so the result does not depend on the host's byte order: bytes
// 01 02 00 00 give 0x0201, 513. Nothing here checks the range; the binary readers compare the
// file's size with its counts before they decode the body.
std::uint32_t u32At(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        // Without the cast a byte of 0x80 or more would sign-extend where char is signed and
        // overwrite the bits already gathered.
        v = (v << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
    }
    return v;
}

float f32At(const std::string& bytes, std::size_t at) {
    const std::uint32_t bits = u32At(bytes, at);
    float v = 0.0f;
    // Copies the bit pattern instead of converting the number, so the sign of a zero survives for
    // sameBits to compare.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

Point pointAt(const std::string& bytes, std::size_t at) {
    return Point{f32At(bytes, at), f32At(bytes, at + 4), f32At(bytes, at + 8)};
}

double f64At(const std::string& bytes, std::size_t at) {
    // The low word comes first in the file. The high word is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined.
    const std::uint64_t bits =
        std::uint64_t(u32At(bytes, at)) | (std::uint64_t(u32At(bytes, at + 4)) << 32);
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

Vertex vertexAt(const std::string& bytes, std::size_t at) {
    return Vertex{f64At(bytes, at), f64At(bytes, at + 8), f64At(bytes, at + 16)};
}

// Starts from a fresh mesh, so a reader that gives up halfway returns the reason alone and none of
// what it had already read.
ReadMesh failed(const std::string& why) {
    ReadMesh mesh;
    mesh.error = why;
    return mesh;
}

// A float field read in full, as the file holds it.
bool readFloat(const std::string& text, float& v) {
    char* end = nullptr;
    v = std::strtof(text.c_str(), &end);
    // strtof leaves end at the first character it did not use, so "1.5x" is refused. An empty text
    // would also leave end on a terminator, hence the separate test.
    return !text.empty() && *end == '\0';
}

// Parsed from the text again, not widened from the float: "0.1" gives the double nearest 0.1,
// while the widened float is about 0.1000000015.
bool readDouble(const std::string& text, double& v) {
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
}

} // namespace

bool sameBits(const Vertex& a, const Vertex& b) {
    // Unlike ==, this tells 0.0 from -0.0 and finds a NaN equal to an identical NaN. It needs
    // Vertex to be its coordinates alone, with no padding between them.
    return std::memcmp(&a, &b, sizeof(Vertex)) == 0;
}

bool sameBits(const Vertex& a, const Point& b) {
    // Compared as doubles, so a vertex that no float can represent, such as one with 0.1 in it,
    // matches no Point.
    return sameBits(a, widened(b));
}

bool sameBits(const Point& a, const Vertex& b) {
    return sameBits(b, a);
}

// A path that cannot be opened gives the same empty string as an empty file. readPly and readStl
// report that as an error; readObj takes it as a mesh with nothing in it.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Strict on purpose of comparison: apart from blank lines and comments, only v, vn and f lines
// with exactly three fields pass. Indices are not checked against the vertex count here;
// faceTriangles deals with those out of range.
ReadMesh readObj(const std::string& bytes) {
    ReadMesh mesh;
    std::istringstream lines(bytes);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind.empty() || kind[0] == '#') {
            continue;
        }
        std::string a, b, c, extra;
        words >> a >> b >> c;
        // c stays empty when the line has fewer than three fields, and a fourth word makes the
        // second test true, so a quad such as "f 1 2 3 4" is an error.
        if (c.empty() || (words >> extra)) {
            return failed("not three fields: " + line);
        }
        if (kind == "v" || kind == "vn") {
            Point p;
            Vertex d;
            if (!readFloat(a, p.x) || !readFloat(b, p.y) || !readFloat(c, p.z) ||
                !readDouble(a, d.x) || !readDouble(b, d.y) || !readDouble(c, d.z)) {
                return failed("bad vertex: " + line);
            }
            (kind == "v" ? mesh.vertices : mesh.vertexNormals).push_back(p);
            if (kind == "v") {
                mesh.positions.push_back(d);
            }
        } else if (kind == "f") {
            // "a//a": the vertex and its normal, which must be the same index.
            for (std::string* field : {&a, &b, &c}) {
                const std::size_t slashes = field->find("//");
                if (slashes != std::string::npos) {
                    if (field->substr(slashes + 2) != field->substr(0, slashes)) {
                        return failed("normal index differs from the vertex's: " + line);
                    }
                    // Cuts "7//7" down to "7" for the conversion below. A field without "//" is
                    // left as it is.
                    field->resize(slashes);
                }
            }
            // OBJ counts from 1 and the mesh from 0, so "1" becomes 0. Text that is no number
            // converts to 0 and ends as -1, which faceTriangles treats as out of range.
            std::array<std::int64_t, 3> f = {std::atoll(a.c_str()) - 1, std::atoll(b.c_str()) - 1,
                                             std::atoll(c.c_str()) - 1};
            mesh.faces.push_back(f);
        } else {
            return failed("unexpected line: " + line);
        }
    }
    return mesh;
}

ReadMesh readPly(const std::string& bytes) {
    const std::string end = "end_header\n";
    const std::size_t headerEnd = bytes.find(end);
    if (bytes.compare(0, 4, "ply\n") != 0 || headerEnd == std::string::npos) {
        return failed("no PLY header");
    }
    // The coordinates are all floats or all doubles; the normals are floats.
    const bool doubles = bytes.find("\nproperty double x\n") < headerEnd;
    const std::string coordinate = doubles ? "property double " : "property float ";
    // Each entry is matched as a prefix, in this order, so "element vertex" accepts "element
    // vertex 8" and the count is read from what follows.
    const std::string expected[] = {"ply",
                                    "format binary_little_endian 1.0",
                                    "element vertex",
                                    coordinate + "x",
                                    coordinate + "y",
                                    coordinate + "z",
                                    "element face",
                                    "property list uchar int vertex_indices"};
    const std::string withNormals[] = {"ply",
                                       "format binary_little_endian 1.0",
                                       "element vertex",
                                       coordinate + "x",
                                       coordinate + "y",
                                       coordinate + "z",
                                       "property float nx",
                                       "property float ny",
                                       "property float nz",
                                       "element face",
                                       "property list uchar int vertex_indices"};
    // The match must lie before the header's end, because the body's bytes could happen to spell
    // the same text. When nothing is found, npos is the largest value and the comparison is false.
    const bool normals = bytes.find("\nproperty float nx\n") < headerEnd;
    const std::string* lines = normals ? withNormals : expected;
    const std::size_t lineCount = normals ? 11 : 8;
    // In both layouts the face element is the last line but one: index 6 without normals, 9 with
    // them.
    const std::size_t faceLine = lineCount - 2;
    std::istringstream header(bytes.substr(0, headerEnd));
    std::string line;
    std::size_t next = 0;
    std::int64_t vertexCount = -1;
    std::int64_t faceCount = -1;
    while (std::getline(header, line)) {
        if (line.compare(0, 8, "comment ") == 0) {
            // Skipped without advancing next, so comments may stand between any two expected
            // lines.
            continue;
        }
        // The count is tested first, which keeps a surplus header line from indexing past the end
        // of the array.
        if (next >= lineCount || line.compare(0, lines[next].size(), lines[next]) != 0) {
            return failed("unexpected header line: " + line);
        }
        if (next == 2) {
            // 15 is the length of "element vertex " with its space; the 13 below is that of
            // "element face ".
            vertexCount = std::atoll(line.c_str() + 15);
        } else if (next == faceLine) {
            faceCount = std::atoll(line.c_str() + 13);
        }
        ++next;
    }
    if (next != lineCount || vertexCount < 0 || faceCount < 0) {
        return failed("incomplete header");
    }
    std::size_t at = headerEnd + end.size();
    const std::size_t pointBytes = doubles ? 24 : 12;
    const std::size_t vertexBytes = pointBytes + (normals ? 12 : 0);
    // A face takes 13 bytes: one for the list length and three 4-byte indices. With 8 float
    // vertices, no normals and 12 faces the body must be 8 * 12 + 12 * 13 = 252 bytes, no more and
    // no less.
    if (bytes.size() != at + std::size_t(vertexCount) * vertexBytes + std::size_t(faceCount) * 13) {
        return failed("body size does not match the counts");
    }
    ReadMesh mesh;
    mesh.doubles = doubles;
    for (std::int64_t i = 0; i < vertexCount; ++i, at += vertexBytes) {
        const Vertex position = doubles ? vertexAt(bytes, at) : widened(pointAt(bytes, at));
        mesh.positions.push_back(position);
        mesh.vertices.push_back(singlePoint(position));
        if (normals) {
            // The normal follows the coordinates, at offset 12 after floats and 24 after doubles.
            mesh.vertexNormals.push_back(pointAt(bytes, at + pointBytes));
        }
    }
    for (std::int64_t i = 0; i < faceCount; ++i, at += 13) {
        // The fixed step of 13 bytes holds only for triangles; another list length would put every
        // later face at the wrong offset.
        if (std::uint8_t(bytes[at]) != 3) {
            return failed("a face that is not a triangle");
        }
        // Passing through int32 keeps a stored -1 negative instead of turning it into 4294967295.
        // PLY indices already start at 0.
        mesh.faces.push_back({std::int32_t(u32At(bytes, at + 1)),
                              std::int32_t(u32At(bytes, at + 5)),
                              std::int32_t(u32At(bytes, at + 9))});
    }
    return mesh;
}

ReadMesh readStl(const std::string& bytes) {
    // A text solid may be shorter than the 84 bytes of a binary start (80 of header, 4 of count),
    // so it is let through to the next test.
    if (bytes.size() < 84 && bytes.compare(0, 5, "solid") != 0) {
        return failed("shorter than the STL header");
    }
    if (bytes.compare(0, 5, "solid") == 0) {
        // Only an empty solid is written as text: "solid NAME", "endsolid NAME".
        const std::size_t firstEnd = bytes.find('\n');
        // The name keeps its leading space: "solid cube" gives " cube", and the closing line must
        // then be "endsolid cube".
        const std::string name = bytes.substr(5, firstEnd - 5);
        if (firstEnd == std::string::npos ||
            bytes.substr(firstEnd + 1) != "endsolid" + name + "\n") {
            return failed("text STL that is not an empty solid");
        }
        return ReadMesh{};
    }
    const std::uint32_t count = u32At(bytes, 80);
    if (bytes.size() != 84 + std::size_t(count) * 50) {
        return failed("size does not match the triangle count");
    }
    ReadMesh mesh;
    // A facet is 50 bytes: the normal at 0, the corners at 12, 24 and 36, the attribute count at
    // 48. Two facets make a file of 184 bytes.
    for (std::size_t i = 0, at = 84; i < count; ++i, at += 50) {
        mesh.normals.push_back(pointAt(bytes, at));
        for (std::size_t j = 0; j < 3; ++j) {
            mesh.vertices.push_back(pointAt(bytes, at + 12 + 12 * j));
            mesh.positions.push_back(widened(mesh.vertices.back()));
        }
        // The attribute byte count that ends each facet is zero: readers may take
        // anything else for data that follows the facet.
        if (bytes[at + 48] != 0 || bytes[at + 49] != 0) {
            return failed("a facet whose attribute byte count is not zero");
        }
        // STL stores no indices, so each facet refers to its own three corners: facet 2 becomes
        // face (6, 7, 8).
        const std::int64_t first = std::int64_t(3 * i);
        mesh.faces.push_back({first, first + 1, first + 2});
    }
    return mesh;
}

std::vector<Triangle> faceTriangles(const ReadMesh& mesh) {
    std::vector<Triangle> triangles;
    for (const auto& f : mesh.faces) {
        Triangle t;
        for (int j = 0; j < 3; ++j) {
            if (f[j] >= 0 && f[j] < std::int64_t(mesh.vertices.size())) {
                t.vertex[j] = mesh.vertices[std::size_t(f[j])];
            } else {
                // An index out of range gives a vertex no pass can hold.
                t.vertex[j] = Point{1e30f, 1e30f, 1e30f};
            }
        }
        triangles.push_back(t);
    }
    return triangles;
}

namespace {

// A whole pass: walks the grid and calls visit(triangles, count) for every
// position in walk order, empty cells included (count 0).
template <typename Visit>
void marchCells(float step, float bound, float s, float h, int surface, double isoLevel,
                Visit&& visit) {
    walkGrid(step, bound, [&](float a, float b, float c) {
        Triangle triangles[5];
        // The buffer is reused for no other cell and ends with this call, so visit must copy the
        // triangles it wants to keep; only the first count entries are filled in.
        const int count = polygonizeGridCell(a, b, c, s, h, surface, isoLevel, triangles);
        visit(static_cast<const Triangle*>(triangles), count);
    });
}

} // namespace

std::vector<Triangle> libraryPass(int surface, float cellSize, double isoLevel) {
    std::vector<Triangle> triangles;
    // cellSize goes in twice, as the step of the walk and as the h handed to each cell.
    marchCells(cellSize, meshBound, meshHalfExtent, cellSize, surface, isoLevel,
               [&triangles](const Triangle* cell, int n) {
                   triangles.insert(triangles.end(), cell, cell + n);
               });
    return triangles;
}

IndexedMesh indexTriangles(const std::vector<Triangle>& triangles) {
    IndexedMesh mesh;
    mesh.vertices.reserve(triangles.size() * 3);
    mesh.faces.reserve(triangles.size());
    for (const Triangle& t : triangles) {
        // Taken before the corners are added, so it is the index of this triangle's first one.
        // Corners shared between triangles are not merged.
        const auto first = std::uint32_t(mesh.vertices.size());
        for (const Point& p : t.vertex) {
            mesh.vertices.push_back(widened(p));
        }
        mesh.faces.push_back({first, first + 1, first + 2});
    }
    return mesh;
}
