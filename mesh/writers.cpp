// Mesh writers. Each file is a header and the sections of its vertices and faces,
// formatted in pieces on several threads and written in order (block_writer.h); the
// binary formats in little-endian order, so the files are the same whatever the byte
// order of the host.
#include "mesh/writers.h"

#include "extract/slab_runner.h"
#include "mesh/block_writer.h"
#include "mesh/mesh_records.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// What the writers read of a mesh: its vertex positions, its normals, and its
// faces. An indexed mesh is read as it is; a triangle array as the mesh whose every
// corner is a vertex of its own (what indexTriangles makes), straight from the
// triangles, without that copy.
class IndexedView {
public:
    explicit IndexedView(const IndexedMesh& mesh)
        : mesh_(mesh),
          normals_(!mesh.normals.empty() && mesh.normals.size() == mesh.vertices.size()) {}
    std::size_t vertexCount() const { return mesh_.vertices.size(); }
    const Vertex& vertex(std::size_t i) const { return mesh_.vertices[i]; }
    bool hasNormals() const { return normals_; }
    const Point& normal(std::size_t i) const { return mesh_.normals[i]; }
    std::size_t faceCount() const { return mesh_.faces.size(); }
    const std::array<std::uint32_t, 3>& face(std::size_t i) const { return mesh_.faces[i]; }

private:
    const IndexedMesh& mesh_;
    bool normals_;
};

class CornerView {
public:
    explicit CornerView(const std::vector<Triangle>& triangles) : triangles_(triangles) {}
    std::size_t vertexCount() const { return 3 * triangles_.size(); }
    Vertex vertex(std::size_t i) const { return widened(triangles_[i / 3].vertex[i % 3]); }
    static bool hasNormals() { return false; }
    static const Point& normal(std::size_t /*i*/) { return noNormal; }
    std::size_t faceCount() const { return triangles_.size(); }
    static std::array<std::uint32_t, 3> face(std::size_t i) {
        const auto first = std::uint32_t(3 * i);
        return {first, first + 1, first + 2};
    }

private:
    static constexpr Point noNormal{0.0f, 0.0f, 0.0f};
    const std::vector<Triangle>& triangles_;
};

} // namespace

char* formatCoordinate(char* to, float v) {
    // A float has at most nine significant digits, a sign, a point and a four
    // character exponent: 15 characters.
    return std::to_chars(to, to + 24, double(v), std::chars_format::general, 9).ptr;
}

char* formatDoubleCoordinate(char* to, double v) {
    // Seventeen significant digits, a sign, a point and a five character exponent:
    // 24 characters.
    return std::to_chars(to, to + 24, v, std::chars_format::general, 17).ptr;
}

namespace {

// The position check over runs of vertices taken in order: the first vertex with a
// coordinate that is not finite, else the first whose float is infinite, else the one
// that rounding to float moves most (the first of those that move most). Rounding a
// finite double to float moves it by a difference that a double holds exactly.
class PositionChecker {
public:
    PositionChecker(Precision precision, double tolerance)
        : precision_(precision), tolerance_(tolerance) {}
    // false once a coordinate that is not finite is found: nothing after it counts.
    bool add(const Vertex* vertices, std::size_t count) {
        for (const Vertex* v = vertices; v != vertices + count; ++v) {
            if (!std::isfinite(v->x) || !std::isfinite(v->y) || !std::isfinite(v->z)) {
                notFinite_ = PositionCheck{PositionCheck::NotFinite, *v, 0.0};
                return false;
            }
            if (precision_ == Precision::Double || beyondFloat_.fault != PositionCheck::None) {
                continue;
            }
            const Point p = singlePoint(*v);
            if (std::isinf(p.x) || std::isinf(p.y) || std::isinf(p.z)) {
                beyondFloat_ = PositionCheck{PositionCheck::BeyondFloat, *v, 0.0};
                continue;
            }
            const double error =
                std::max({std::fabs(double(p.x) - v->x), std::fabs(double(p.y) - v->y),
                          std::fabs(double(p.z) - v->z)});
            if (error > worst_.error) {
                worst_ = PositionCheck{PositionCheck::None, *v, error};
            }
        }
        return true;
    }
    // Takes in what a checker of the vertices after these found, as though this one
    // had gone on to them.
    void append(const PositionChecker& after) {
        if (notFinite_.fault != PositionCheck::None) {
            return;
        }
        notFinite_ = after.notFinite_;
        if (beyondFloat_.fault == PositionCheck::None) {
            beyondFloat_ = after.beyondFloat_;
        }
        if (after.worst_.error > worst_.error) {
            worst_ = after.worst_;
        }
    }
    PositionCheck result() const {
        if (notFinite_.fault != PositionCheck::None) {
            return notFinite_;
        }
        if (beyondFloat_.fault != PositionCheck::None) {
            return beyondFloat_;
        }
        PositionCheck worst = worst_;
        if (worst.error > tolerance_) {
            worst.fault = PositionCheck::TooCoarse;
        }
        return worst;
    }

private:
    Precision precision_;
    double tolerance_;
    PositionCheck notFinite_;
    PositionCheck beyondFloat_;
    PositionCheck worst_;
};

} // namespace

PositionCheck checkPositions(const IndexedMesh& mesh, Precision precision, double tolerance) {
    PositionChecker checker(precision, tolerance);
    checker.add(mesh.vertices.data(), mesh.vertices.size());
    return checker.result();
}

PositionCheck checkPositions(const std::vector<IndexedMesh>& blocks, Precision precision,
                             double tolerance, int threads) {
    // Each block on a checker of its own, on the threads; then the checkers taken in
    // the blocks' order, which finds what one checker going through them all finds.
    std::vector<PositionChecker> checkers(blocks.size(), PositionChecker(precision, tolerance));
    forEachChunk(requestedThreads(threads), std::int64_t(blocks.size()), 1,
                 [&](std::int64_t b, std::int64_t) {
                     const IndexedMesh& block = blocks[std::size_t(b)];
                     checkers[std::size_t(b)].add(block.vertices.data(), block.vertices.size());
                 });
    PositionChecker all(precision, tolerance);
    for (const PositionChecker& checker : checkers) {
        all.append(checker);
    }
    return all.result();
}

namespace {

template <class Mesh>
bool writeObjOf(std::FILE* out, const Mesh& mesh, const std::string& comment, Precision precision,
                int threads) {
    const bool normals = mesh.hasNormals();
    std::vector<FileSection> sections;
    sections.push_back(textSection(objHead(comment, mesh.faceCount())));
    FileSection vertices;
    vertices.items = mesh.vertexCount();
    vertices.itemBytes = objVertexBytes(precision, normals);
    vertices.format = [&mesh, precision, normals](std::size_t begin, std::size_t end, char* to) {
        for (std::size_t i = begin; i < end; ++i) {
            to = objVertex(to, mesh.vertex(i), precision, normals ? &mesh.normal(i) : nullptr);
        }
        return to;
    };
    sections.push_back(std::move(vertices));
    FileSection faces;
    faces.items = mesh.faceCount();
    faces.itemBytes = objFaceBytes(normals);
    faces.format = [&mesh, normals](std::size_t begin, std::size_t end, char* to) {
        for (std::size_t i = begin; i < end; ++i) {
            to = objFace(to, mesh.face(i), normals);
        }
        return to;
    };
    sections.push_back(std::move(faces));
    SectionOptions options;
    options.threads = threads;
    return writeSections(out, sections, options);
}

template <class Mesh>
bool writePlyOf(std::FILE* out, const Mesh& mesh, const std::string& comment, Precision precision,
                int threads) {
    const bool normals = mesh.hasNormals();
    std::vector<FileSection> sections;
    sections.push_back(
        textSection(plyHead(comment, precision, normals, mesh.vertexCount(), mesh.faceCount())));
    FileSection vertices;
    vertices.items = mesh.vertexCount();
    vertices.itemBytes = plyVertexBytes(precision, normals);
    vertices.fixedSize = true;
    vertices.format = [&mesh, precision, normals](std::size_t begin, std::size_t end, char* to) {
        for (std::size_t i = begin; i < end; ++i) {
            to = plyVertex(to, mesh.vertex(i), precision, normals ? &mesh.normal(i) : nullptr);
        }
        return to;
    };
    sections.push_back(std::move(vertices));
    FileSection faces;
    faces.items = mesh.faceCount();
    faces.itemBytes = plyFaceBytes;
    faces.fixedSize = true;
    faces.format = [&mesh](std::size_t begin, std::size_t end, char* to) {
        for (std::size_t i = begin; i < end; ++i) {
            to = plyFace(to, mesh.face(i));
        }
        return to;
    };
    sections.push_back(std::move(faces));
    SectionOptions options;
    options.threads = threads;
    return writeSections(out, sections, options);
}

// The leading pieces of `text`, split at `separator`, that fit in `room` bytes.
std::string leadingPieces(const std::string& text, const std::string& separator, std::size_t room) {
    std::string kept;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(separator, at), text.size());
        const std::string piece =
            kept + (kept.empty() ? "" : separator) + text.substr(at, end - at);
        if (piece.size() > room) {
            break;
        }
        kept = piece;
        at = end + separator.size();
    }
    return kept;
}

} // namespace

std::string stlHeader(const std::string& comment) {
    // The whole comment if it fits; else its leading clauses (split at commas), so
    // that no label loses its value; else its leading words, so that no number is
    // cut short. The header must not start with "solid", which marks the text form.
    const std::string line = commentLine(comment);
    std::string header = line.size() <= 80 ? line : leadingPieces(line, ", ", 80);
    if (header.empty()) {
        header = leadingPieces(line, " ", 80);
    }
    if (header.compare(0, 5, "solid") == 0) {
        return stlHeader("binary STL: " + header);
    }
    header.resize(80, ' ');
    return header;
}

namespace {

template <class Mesh>
bool writeStlOf(std::FILE* out, const Mesh& mesh, const std::string& comment, int threads) {
    std::vector<FileSection> sections;
    sections.push_back(textSection(stlHead(comment, mesh.faceCount())));
    if (mesh.faceCount() == 0) {
        return writeSections(out, sections);
    }
    FileSection faces;
    faces.items = mesh.faceCount();
    faces.itemBytes = stlFaceBytes;
    faces.fixedSize = true;
    faces.format = [&mesh](std::size_t begin, std::size_t end, char* to) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto& f = mesh.face(i);
            to = stlFace(to, mesh.vertex(f[0]), mesh.vertex(f[1]), mesh.vertex(f[2]));
        }
        return to;
    };
    sections.push_back(std::move(faces));
    SectionOptions options;
    options.threads = threads;
    return writeSections(out, sections, options);
}

} // namespace

bool writeObj(std::FILE* out, const IndexedMesh& mesh, const std::string& comment) {
    return writeObj(out, mesh, comment, Precision::Float);
}
bool writeObj(std::FILE* out, const IndexedMesh& mesh, const std::string& comment,
              Precision precision, int threads) {
    return writeObjOf(out, IndexedView(mesh), comment, precision, threads);
}
bool writeObj(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment) {
    return writeObj(out, triangles, comment, Precision::Float);
}
bool writeObj(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment,
              Precision precision, int threads) {
    return writeObjOf(out, CornerView(triangles), comment, precision, threads);
}
bool writePly(std::FILE* out, const IndexedMesh& mesh, const std::string& comment) {
    return writePly(out, mesh, comment, Precision::Float);
}
bool writePly(std::FILE* out, const IndexedMesh& mesh, const std::string& comment,
              Precision precision, int threads) {
    return writePlyOf(out, IndexedView(mesh), comment, precision, threads);
}
bool writePly(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment) {
    return writePly(out, triangles, comment, Precision::Float);
}
bool writePly(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment,
              Precision precision, int threads) {
    return writePlyOf(out, CornerView(triangles), comment, precision, threads);
}
bool writeStl(std::FILE* out, const IndexedMesh& mesh, const std::string& comment) {
    return writeStl(out, mesh, comment, 0);
}
bool writeStl(std::FILE* out, const IndexedMesh& mesh, const std::string& comment, int threads) {
    return writeStlOf(out, IndexedView(mesh), comment, threads);
}
bool writeStl(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment) {
    return writeStl(out, triangles, comment, 0);
}
bool writeStl(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment,
              int threads) {
    return writeStlOf(out, CornerView(triangles), comment, threads);
}

namespace {

// A mesh held as a row of blocks: where each block's vertices start in the whole mesh
// (one entry more, the last the total), its face count, and whether it has normals.
struct Blocks {
    explicit Blocks(const std::vector<IndexedMesh>& b) : blocks(b), vertexStart(b.size() + 1, 0) {
        bool every = true;
        bool some = false;
        for (std::size_t s = 0; s < b.size(); ++s) {
            vertexStart[s + 1] = vertexStart[s] + b[s].vertices.size();
            faces += b[s].faces.size();
            every = every && b[s].normals.size() == b[s].vertices.size();
            some = some || !b[s].normals.empty();
        }
        normals = every && some;
    }
    const std::vector<IndexedMesh>& blocks;
    std::vector<std::size_t> vertexStart;
    std::size_t faces = 0;
    bool normals = false;
};

// A section for every block, of `itemBytes` a record: record(block, i, to) writes the
// block's i-th.
template <class Record>
void addBlockSections(std::vector<FileSection>& sections, const std::vector<IndexedMesh>& blocks,
                      bool vertices, std::size_t itemBytes, bool fixedSize, Record record) {
    for (std::size_t s = 0; s < blocks.size(); ++s) {
        FileSection section;
        section.items = vertices ? blocks[s].vertices.size() : blocks[s].faces.size();
        section.itemBytes = itemBytes;
        section.fixedSize = fixedSize;
        section.format = [record, s](std::size_t begin, std::size_t end, char* to) {
            for (std::size_t i = begin; i < end; ++i) {
                to = record(s, i, to);
            }
            return to;
        };
        sections.push_back(std::move(section));
    }
}

bool writeBlockSections(std::FILE* out, const std::vector<FileSection>& sections, int threads) {
    SectionOptions options;
    options.threads = threads;
    return writeSections(out, sections, options);
}

} // namespace

bool writeObj(std::FILE* out, const std::vector<IndexedMesh>& blocks, const std::string& comment,
              Precision precision, int threads) {
    const Blocks mesh(blocks);
    const bool normals = mesh.normals;
    std::vector<FileSection> sections;
    sections.push_back(textSection(objHead(comment, mesh.faces)));
    addBlockSections(sections, blocks, true, objVertexBytes(precision, normals), false,
                     [&blocks, precision, normals](std::size_t s, std::size_t i, char* to) {
                         const IndexedMesh& b = blocks[s];
                         return objVertex(to, b.vertices[i], precision,
                                          normals ? &b.normals[i] : nullptr);
                     });
    addBlockSections(sections, blocks, false, objFaceBytes(normals), false,
                     [&blocks, normals](std::size_t s, std::size_t i, char* to) {
                         return objFace(to, blocks[s].faces[i], normals);
                     });
    return writeBlockSections(out, sections, threads);
}

bool writePly(std::FILE* out, const std::vector<IndexedMesh>& blocks, const std::string& comment,
              Precision precision, int threads) {
    const Blocks mesh(blocks);
    const bool normals = mesh.normals;
    std::vector<FileSection> sections;
    sections.push_back(
        textSection(plyHead(comment, precision, normals, mesh.vertexStart.back(), mesh.faces)));
    addBlockSections(sections, blocks, true, plyVertexBytes(precision, normals), true,
                     [&blocks, precision, normals](std::size_t s, std::size_t i, char* to) {
                         const IndexedMesh& b = blocks[s];
                         return plyVertex(to, b.vertices[i], precision,
                                          normals ? &b.normals[i] : nullptr);
                     });
    addBlockSections(sections, blocks, false, plyFaceBytes, true,
                     [&blocks](std::size_t s, std::size_t i, char* to) {
                         return plyFace(to, blocks[s].faces[i]);
                     });
    return writeBlockSections(out, sections, threads);
}

bool writeStl(std::FILE* out, const std::vector<IndexedMesh>& blocks, const std::string& comment,
              int threads) {
    const Blocks mesh(blocks);
    std::vector<FileSection> sections;
    sections.push_back(textSection(stlHead(comment, mesh.faces)));
    if (mesh.faces == 0) {
        return writeSections(out, sections);
    }
    // A face's corners are the block's own vertices or the next block's.
    const std::vector<std::size_t>& start = mesh.vertexStart;
    addBlockSections(sections, blocks, false, stlFaceBytes, true,
                     [&blocks, &start](std::size_t s, std::size_t i, char* to) {
                         const auto corner = [&](std::uint32_t v) -> const Vertex& {
                             if (v < start[s + 1]) {
                                 return blocks[s].vertices[v - start[s]];
                             }
                             assert(s + 1 < blocks.size() && v < start[s + 2]);
                             return blocks[s + 1].vertices[v - start[s + 1]];
                         };
                         const auto& f = blocks[s].faces[i];
                         return stlFace(to, corner(f[0]), corner(f[1]), corner(f[2]));
                     });
    return writeBlockSections(out, sections, threads);
}
