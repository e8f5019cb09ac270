// Mesh files made from blocks of vertices and faces handed over in order, never the
// whole mesh at once: by one process (MeshFileStream), or by several that each format
// their blocks and write them at their offsets into one file (the head, the blocks and
// the tail below).
#pragma once

#include "mesh/block_writer.h"
#include "mesh/indexed_mesh.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SpillFile;

enum class MeshFileFormat { Obj, Ply, Stl };

struct MeshFileShape {
    MeshFileFormat format = MeshFileFormat::Ply;
    std::string comment;
    Precision precision = Precision::Float; // STL: Float only
    bool normals = false;                   // per-vertex normals (OBJ vn, PLY nx ny nz)
    int threads = 0;                        // formatting threads, as the writers'
};

// The file of a mesh whose vertices and faces are handed over in order, a block at a
// time, never held whole: the bytes writeObj/writePly/writeStl give for the whole mesh
// (with normals exactly where shape.normals says). Where the format needs counts
// before the data (PLY's header, STL's triangle count on a stream that cannot seek,
// OBJ's faces after all vertices) the blocks are formatted as they come into spill
// files in `spillFolder` (SpillFile: "" for $TMPDIR, else /tmp) and copied out at
// finish() (up to about twice the output's size on disk, briefly). So:
//   OBJ  the vertices before the first face are spilled, those after it are written
//        at once; the faces are spilled, and written after the last vertex.
//   PLY  vertices and faces are spilled, and written after the header at finish().
//   STL  on a regular file (one not opened for appending) the faces are written at
//        once and the count written into the header at finish(); on any other stream
//        they are spilled. A mesh without faces is the empty text solid.
// The bytes go straight to the stream's descriptor, at its position, after its own
// buffer is flushed (through fwrite where it has none), as the writers do; nothing is
// written to `out` before the first face.
class MeshFileStream {
public:
    // "" or the reason the stream cannot be made, in words of its own (an STL of
    // double coordinates; a spill file that cannot be made, SpillFile::open's reason).
    static std::string open(const MeshFileShape& shape, std::FILE* out,
                            const std::string& spillFolder,
                            std::unique_ptr<MeshFileStream>& stream);
    ~MeshFileStream();
    MeshFileStream(const MeshFileStream&) = delete;
    MeshFileStream& operator=(const MeshFileStream&) = delete;

    // Whether faces must come with their corners' positions (STL).
    bool needsCorners() const;
    // The next `count` vertices; false with errno on a failed write (and from then on).
    bool addVertices(const Vertex* vertices, const Point* normals /*null unless shape.normals*/,
                     std::size_t count);
    // Faces with their final vertex numbers (0-based, into all vertices handed over so
    // far or still to come); corners: 3 * count positions when needsCorners(), else null.
    // false with errno on a failed write (and from then on).
    bool addFaces(const std::array<std::uint32_t, 3>* faces, const Vertex* corners,
                  std::size_t count);
    // Writes what the format holds back and flushes; the stream's bytes are then the
    // whole file. false with errno on a failed write (the spill files are completed
    // first: one that cannot be written fails before more goes to the stream).
    bool finish();
    std::int64_t spilledBytes() const; // most bytes held in spill files at once

private:
    MeshFileStream(const MeshFileShape& shape, std::FILE* out);
    bool fail();
    bool put(const std::string& bytes);
    bool copyOut(SpillFile& spill);
    // Formats the section onto the stream, or into `spill` where one is given.
    bool send(const FileSection& section, SpillFile* spill);
    void noteSpill();

    MeshFileShape shape_;
    std::FILE* out_;
    int fd_;
    bool seekable_ = false;
    std::unique_ptr<SpillFile> vertexSpill_;
    std::unique_ptr<SpillFile> faceSpill_;
    std::int64_t vertices_ = 0;
    std::int64_t faces_ = 0;
    std::int64_t spilled_ = 0;
    bool headWritten_ = false;
    std::int64_t headAt_ = -1; // where an STL's head lies in a regular file
    int error_ = 0;            // the errno of the first failed write
};

// The pieces of a file that several processes write at their offsets: the head, each
// one's blocks, the tail; concatenated, they are the bytes of writeObj/writePly/writeStl
// for the whole mesh of `vertices` vertices and `faces` faces.
//
// The bytes before the vertices: the PLY header with the counts, OBJ's comment line(s)
// (a second one where there are no faces), STL's 80-byte header and count. An STL
// without faces is an empty text solid, which is the whole file: its head is empty and
// its tail is the solid, so the caller needs no case of its own (the blocks of such a
// file are empty too: an STL's vertex blocks always are). Every other tail is empty.
std::string meshFileHead(const MeshFileShape& shape, std::int64_t vertices, std::int64_t faces);
std::string meshFileTail(const MeshFileShape& shape, std::int64_t vertices, std::int64_t faces);

// A block of vertices / faces exactly as it lies in the whole file (an STL's vertex
// blocks are empty), as a section to format on the writers' threads. Faces have
// `number` applied to every vertex number first (null = identity; a shift by the
// block's vertex offset, or a renumbering), before OBJ's 1-based numbering; an STL's
// faces are read from `corners` (3 * count positions) instead. The section reads the
// vertices, faces, corners and `number` when it is written: they must outlive that.
FileSection vertexBlock(const MeshFileShape& shape, const Vertex* v, const Point* n,
                        std::size_t count);
FileSection faceBlock(const MeshFileShape& shape, const std::array<std::uint32_t, 3>* f,
                      const Vertex* corners, std::size_t count,
                      const std::function<std::uint32_t(std::uint32_t)>& number);
// The bytes the blocks take together, what an exclusive prefix sum of offsets needs:
// from their counts where every item has a fixed size (the binary formats), or else
// by formatting them once (on shape.threads threads) and counting.
std::int64_t blockBytes(const MeshFileShape& shape, const std::vector<FileSection>& blocks);
// Formats the blocks in order on shape.threads threads and hands their bytes to
// `consume` on the calling thread, in runs, holding a few megabytes whatever their
// size: writeSections' contract (false from `consume` stops it; may throw
// std::bad_alloc before anything is handed over).
bool writeBlocks(const MeshFileShape& shape, const std::vector<FileSection>& blocks,
                 const SectionConsumer& consume);
