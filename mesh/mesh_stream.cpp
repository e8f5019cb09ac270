// Streamed mesh files. Every block is formatted by the records of mesh_records.h in
// the sections of block_writer.h, on the writers' threads, whether it goes to the
// stream, into a spill file or into a caller's buffer: one formatting path for every
// way a file is made.
#include "mesh/mesh_stream.h"

#include "mesh/block_writer.h"
#include "mesh/mesh_records.h"
#include "mesh/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

using Renumber = std::function<std::uint32_t(std::uint32_t)>;

FileSection vertexBlock(const MeshFileShape& shape, const Vertex* v, const Point* n,
                        std::size_t count) {
    FileSection section;
    if (shape.format == MeshFileFormat::Stl) {
        return section;
    }
    const Precision precision = shape.precision;
    // The shape decides, not the pointer: n is ignored unless normals are asked for, so the
    // records match the head. With shape.normals set, n must not be null, or the records would
    // lack the normals that a PLY head declares.
    const Point* normals = shape.normals ? n : nullptr;
    section.items = count;
    if (shape.format == MeshFileFormat::Obj) {
        // An upper bound, since the text of a number varies in length; this is why blockBytes
        // cannot take an OBJ's size from its counts.
        section.itemBytes = objVertexBytes(precision, normals != nullptr);
        section.format = [v, normals, precision](std::size_t begin, std::size_t end, char* to) {
            for (std::size_t i = begin; i < end; ++i) {
                // The null test has to come before the addition: null plus i would reach objVertex
                // as a non-null pointer and be read as a normal.
                to = objVertex(to, v[i], precision, normals != nullptr ? normals + i : nullptr);
            }
            return to;
        };
    } else {
        section.itemBytes = plyVertexBytes(precision, normals != nullptr);
        section.fixedSize = true;
        section.format = [v, normals, precision](std::size_t begin, std::size_t end, char* to) {
            for (std::size_t i = begin; i < end; ++i) {
                to = plyVertex(to, v[i], precision, normals != nullptr ? normals + i : nullptr);
            }
            return to;
        };
    }
    return section;
}

FileSection faceBlock(const MeshFileShape& shape, const std::array<std::uint32_t, 3>* f,
                      const Vertex* corners, std::size_t count, const Renumber& number) {
    FileSection section;
    section.items = count;
    const auto face = [f, &number](std::size_t i) {
        // An empty std::function throws when called, so it is tested for each face and the numbers
        // pass through as they are.
        if (!number) {
            return f[i];
        }
        // With a shift of 100, face (0, 1, 2) becomes (100, 101, 102), which objFace then writes
        // as 101 102 103.
        return std::array<std::uint32_t, 3>{number(f[i][0]), number(f[i][1]), number(f[i][2])};
    };
    switch (shape.format) {
    case MeshFileFormat::Obj: {
        const bool normals = shape.normals;
        section.itemBytes = objFaceBytes(normals);
        section.format = [face, normals](std::size_t begin, std::size_t end, char* to) {
            for (std::size_t i = begin; i < end; ++i) {
                to = objFace(to, face(i), normals);
            }
            return to;
        };
        break;
    }
    case MeshFileFormat::Ply:
        section.itemBytes = plyFaceBytes;
        section.fixedSize = true;
        section.format = [face](std::size_t begin, std::size_t end, char* to) {
            for (std::size_t i = begin; i < end; ++i) {
                to = plyFace(to, face(i));
            }
            return to;
        };
        break;
    case MeshFileFormat::Stl:
        section.itemBytes = stlFaceBytes;
        section.fixedSize = true;
        section.format = [corners](std::size_t begin, std::size_t end, char* to) {
            for (std::size_t i = begin; i < end; ++i) {
                // Corners lie three to a face without sharing: face 2 reads positions 6, 7 and 8.
                // The vertex numbers in f are not touched here.
                to = stlFace(to, corners[3 * i], corners[3 * i + 1], corners[3 * i + 2]);
            }
            return to;
        };
        break;
    }
    return section;
}

std::string meshFileHead(const MeshFileShape& shape, std::int64_t vertices, std::int64_t faces) {
    switch (shape.format) {
    case MeshFileFormat::Obj:
        return objHead(shape.comment, std::uint64_t(faces));
    case MeshFileFormat::Ply:
        return plyHead(shape.comment, shape.precision, shape.normals, std::uint64_t(vertices),
                       std::uint64_t(faces));
    case MeshFileFormat::Stl:
        // stlHead would give the whole text solid for zero faces. meshFileTail gives that same
        // text, so returning it here too would put the solid into the file twice.
        return faces == 0 ? std::string() : stlHead(shape.comment, std::uint64_t(faces));
    }
    return std::string();
}

std::string meshFileTail(const MeshFileShape& shape, std::int64_t /*vertices*/,
                         std::int64_t faces) {
    return shape.format == MeshFileFormat::Stl && faces == 0 ? stlHead(shape.comment, 0)
                                                             : std::string();
}

// Binary blocks need no formatting: 1000 PLY faces are 1000 * 13 = 13000 bytes. A single non-empty
// text block sends all the blocks through the counting pass.
std::int64_t blockBytes(const MeshFileShape& shape, const std::vector<FileSection>& blocks) {
    std::int64_t fixed = 0;
    bool allFixed = true;
    for (const FileSection& b : blocks) {
        fixed += std::int64_t(b.items * b.itemBytes);
        // An empty block adds nothing whatever its kind, so an STL's vertex block, returned before
        // fixedSize is set, does not force the counting pass.
        allFixed = allFixed && (b.fixedSize || b.items == 0);
    }
    if (allFixed) {
        return fixed;
    }
    std::int64_t counted = 0;
    writeBlocks(shape, blocks, [&counted](const char*, std::size_t bytes) {
        counted += std::int64_t(bytes);
        return true;
    });
    return counted;
}

bool writeBlocks(const MeshFileShape& shape, const std::vector<FileSection>& blocks,
                 const SectionConsumer& consume) {
    SectionOptions options;
    options.threads = shape.threads;
    return writeSections(consume, blocks, options);
}

std::string MeshFileStream::open(const MeshFileShape& shape, std::FILE* out,
                                 const std::string& spillFolder,
                                 std::unique_ptr<MeshFileStream>& stream) {
    if (shape.format == MeshFileFormat::Stl && shape.precision != Precision::Float) {
        return "an STL file holds float coordinates only";
    }
    std::unique_ptr<MeshFileStream> made(new MeshFileStream(shape, out));
    if (shape.format != MeshFileFormat::Stl) {
        std::string reason = SpillFile::open(spillFolder, made->vertexSpill_);
        if (!reason.empty()) {
            return reason;
        }
    }
    // The constructor sets seekable_ for an STL alone, so OBJ and PLY get a face spill as well as
    // their vertex spill, and an STL on a regular file gets none.
    if (!made->seekable_) {
        std::string reason = SpillFile::open(spillFolder, made->faceSpill_);
        if (!reason.empty()) {
            return reason;
        }
    }
    // Handed over only once every spill file is open. On an earlier return the caller's pointer is
    // unchanged, and `made` takes what it had opened with it.
    stream = std::move(made);
    return "";
}

// A stream without a descriptor, such as one from fmemopen, gives a negative fd_. It then counts
// as not seekable, and copyOut uses fwrite for it.
MeshFileStream::MeshFileStream(const MeshFileShape& shape, std::FILE* out)
    : shape_(shape), out_(out), fd_(fileno(out)) {
    // Only an STL's faces can go out before the file's head is complete: into a regular
    // file whose head can be written again in place. A descriptor opened for appending
    // writes at the end whatever the offset asked for.
    if (shape.format == MeshFileFormat::Stl && fd_ >= 0) {
        struct stat info {};
        const int flags = fcntl(fd_, F_GETFL);
        seekable_ = fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && flags >= 0 &&
                    (flags & O_APPEND) == 0 && lseek(fd_, 0, SEEK_CUR) >= 0;
    }
}

// Defined here, where SpillFile is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
MeshFileStream::~MeshFileStream() = default;

bool MeshFileStream::needsCorners() const {
    return shape_.format == MeshFileFormat::Stl;
}

// Keeps the first error and puts it back into errno on each later call, so a full disk is still
// reported as that after other calls have changed errno. EIO stands in where no errno was set. It
// returns false so that callers can end with `|| fail()`.
bool MeshFileStream::fail() {
    if (error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
    errno = error_;
    return false;
}

bool MeshFileStream::put(const std::string& bytes) {
    return writeSections(out_, {textSection(bytes)}, SectionOptions{1});
}

// Keeps the peak of both files together, not the total ever spilled: an OBJ that spills 3 MB of
// vertices, releases them and then spills 5 MB of faces reports 5 MB.
void MeshFileStream::noteSpill() {
    std::int64_t held = 0;
    for (const SpillFile* s : {vertexSpill_.get(), faceSpill_.get()}) {
        held += s != nullptr ? s->size() : 0;
    }
    spilled_ = std::max(spilled_, held);
}

bool MeshFileStream::send(const FileSection& section, SpillFile* spill) {
    // An STL's vertex blocks come here with no items and no spill file, and must leave the stream
    // alone.
    if (section.items == 0) {
        return true;
    }
    SectionOptions options;
    options.threads = shape_.threads;
    if (spill == nullptr) {
        return writeSections(out_, {section}, options);
    }
    const bool done = writeSections(
        [spill](const char* data, std::size_t bytes) { return spill->append(data, bytes); },
        {section}, options);
    noteSpill();
    return done;
}

bool MeshFileStream::copyOut(SpillFile& spill) {
    if (spill.size() == 0) {
        return true;
    }
    if (fd_ >= 0) {
        // Bytes still in the stream's own buffer belong before the spill's, so they are flushed
        // before the copy goes to the descriptor directly.
        return std::fflush(out_) == 0 && spill.copyTo(fd_, -1, 0, spill.size());
    }
    std::vector<char> piece(std::size_t(1) << 20);
    for (std::int64_t at = 0; at < spill.size();) {
        // The last piece is the remainder: a spill of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        const auto n =
            std::size_t(std::min<std::int64_t>(spill.size() - at, std::int64_t(piece.size())));
        if (!spill.read(at, piece.data(), n) || std::fwrite(piece.data(), 1, n, out_) != n) {
            return false;
        }
        at += std::int64_t(n);
    }
    return true;
}

bool MeshFileStream::addVertices(const Vertex* vertices, const Point* normals, std::size_t count) {
    if (error_ != 0) {
        return fail();
    }
    vertices_ += std::int64_t(count);
    // OBJ's vertices go out as they come once the head is out; PLY's wait for its
    // header; STL has none of its own.
    SpillFile* spill = headWritten_ ? nullptr : vertexSpill_.get();
    return send(vertexBlock(shape_, vertices, normals, count), spill) || fail();
}

bool MeshFileStream::addFaces(const std::array<std::uint32_t, 3>* faces, const Vertex* corners,
                              std::size_t count) {
    if (error_ != 0) {
        return fail();
    }
    // An empty block must not start the file: with a count of zero, objHead would say that the
    // mesh is empty and stlHead would give a text solid with no count to rewrite.
    if (count == 0) {
        return true;
    }
    faces_ += std::int64_t(count);
    if (!headWritten_ && shape_.format == MeshFileFormat::Obj) {
        // The head is known from the first face on: the vertices so far follow it, and
        // the rest follow them straight away.
        if (!put(objHead(shape_.comment, std::uint64_t(count))) || !copyOut(*vertexSpill_)) {
            return fail();
        }
        // From here on addVertices finds headWritten_ set and writes straight to the stream; the
        // spill's disk space is no longer needed.
        vertexSpill_.reset();
        headWritten_ = true;
    }
    if (!headWritten_ && seekable_) {
        // The count so far, written again at the end.
        if (std::fflush(out_) != 0) {
            return fail();
        }
        // The descriptor's offset leaves out bytes still buffered in the stream, hence the flush
        // before it. The head need not lie at 0, as the stream may already hold other data.
        headAt_ = lseek(fd_, 0, SEEK_CUR);
        if (headAt_ < 0 || !put(stlHead(shape_.comment, std::uint64_t(count)))) {
            return fail();
        }
        headWritten_ = true;
    }
    // Empty, so the numbers stay as given. The section refers to this object, which lives until
    // send has formatted it.
    const Renumber identity;
    return send(faceBlock(shape_, faces, corners, count, identity), faceSpill_.get()) || fail();
}

bool MeshFileStream::finish() {
    if (error_ != 0) {
        return fail();
    }
    // The spill files are complete before anything more goes out: one that cannot be
    // written fails the file before the stream holds its head.
    for (SpillFile* s : {vertexSpill_.get(), faceSpill_.get()}) {
        if (s != nullptr && !s->flush()) {
            return fail();
        }
    }
    bool done = true;
    if (shape_.format == MeshFileFormat::Stl && seekable_ && headWritten_) {
        char count[4];
        putU32(count, std::uint32_t(faces_));
        // The count follows the 80 header bytes: a head at offset 100 has its count at 180. It
        // replaces the first block's count, written by addFaces.
        done = std::fflush(out_) == 0 && writeFully(fd_, headAt_ + 80, count, sizeof count);
    } else if (!headWritten_) {
        // Reached by a PLY, by an STL that could not seek, and by an OBJ or STL without faces. The
        // tail may come before the spilled faces because it is empty unless an STL has no faces.
        done = put(meshFileHead(shape_, vertices_, faces_)) &&
               (vertexSpill_ == nullptr || copyOut(*vertexSpill_)) &&
               put(meshFileTail(shape_, vertices_, faces_));
        headWritten_ = true;
    }
    // An OBJ's faces wait until here even though its head is long out, because later vertices had
    // to come before them.
    done = done && (faceSpill_ == nullptr || copyOut(*faceSpill_)) && std::fflush(out_) == 0;
    // With the spills gone and the head written, a further block would go straight to the end of
    // the stream, so finish must be the last call.
    vertexSpill_.reset();
    faceSpill_.reset();
    return done || fail();
}

std::int64_t MeshFileStream::spilledBytes() const {
    return spilled_;
}
