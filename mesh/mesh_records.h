// The records of the three mesh file formats: the head of each file and the bytes of
// one vertex or one face, as every writer of these files formats them (the whole-mesh
// writers of writers.h and the streamed files of mesh_stream.h), so that they agree
// byte for byte. Each record function writes from `to` on and returns the end of what
// it wrote; the ...Bytes bounds say how long a record can be.
#pragma once

#include "mc/face_normal.h"
#include "mesh/block_writer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// OBJ: "v x y z\n" with the coordinates as the file's precision holds them (the floats
// as %.9g, the doubles as %.17g), then with a normal "vn nx ny nz\n".
inline std::size_t objVertexBytes(Precision precision, bool normals) {
    const std::size_t coordinate =
        precision == Precision::Float ? floatCoordinateBytes : doubleCoordinateBytes;
    return 3 * coordinate + 4 + (normals ? 3 * floatCoordinateBytes + 5 : 0);
}
inline char* objVertex(char* to, const Vertex& v, Precision precision, const Point* normal) {
    if (precision == Precision::Float) {
        to = pointLine(to, "v", singlePoint(v));
    } else {
        *to++ = 'v';
        for (double c : {v.x, v.y, v.z}) {
            *to++ = ' ';
            to = formatDoubleCoordinate(to, c);
        }
        *to++ = '\n';
    }
    if (normal != nullptr) {
        to = pointLine(to, "vn", *normal);
    }
    return to;
}
// "f a b c\n" with the file's 1-based numbers of the 0-based vertices `f`, or
// "f a//a b//b c//c\n" where the vertices have normals.
inline std::size_t objFaceBytes(bool normals) {
    return 3 * (indexBytes + 1 + (normals ? indexBytes + 2 : 0)) + 2;
}
inline char* objFace(char* to, const std::array<std::uint32_t, 3>& f, bool normals) {
    *to++ = 'f';
    for (std::uint32_t v : f) {
        *to++ = ' ';
        to = formatIndex(to, std::uint64_t(v) + 1);
        if (normals) {
            *to++ = '/';
            *to++ = '/';
            to = formatIndex(to, std::uint64_t(v) + 1);
        }
    }
    *to++ = '\n';
    return to;
}

// PLY: float (or double) x, y, z, then float nx, ny, nz with a normal; a face is a
// uchar count 3 and three 32-bit indices.
inline std::size_t plyVertexBytes(Precision precision, bool normals) {
    return (precision == Precision::Float ? 12 : 24) + (normals ? 12 : 0);
}
inline char* plyVertex(char* to, const Vertex& v, Precision precision, const Point* normal) {
    to = putVertex(to, v, precision);
    return normal != nullptr ? putPoint(to, *normal) : to;
}
constexpr std::size_t plyFaceBytes = 13;
inline char* plyFace(char* to, const std::array<std::uint32_t, 3>& f) {
    to = putU8(to, 3);
    for (std::uint32_t v : f) {
        to = putU32(to, v);
    }
    return to;
}

// STL: the face's flat unit normal (zero where it has no area), its three corners as
// floats, and a zero attribute count.
constexpr std::size_t stlFaceBytes = 50;
inline char* stlFace(char* to, const Vertex& a, const Vertex& b, const Vertex& c) {
    const Triangle t{{singlePoint(a), singlePoint(b), singlePoint(c)}};
    Point normal{0.0f, 0.0f, 0.0f};
    flatNormal(t, normal);
    to = putPoint(to, normal);
    for (const Point& p : t.vertex) {
        to = putPoint(to, p);
    }
    return putU16(to, 0);
}

// The bytes before the vertices of each format. OBJ's comment line, and a second one
// saying so where the mesh has no faces; PLY's header with both counts; STL's 80-byte
// header (stlHeader) and its face count, or for a mesh without faces the whole file:
// an empty text solid, which readers take for what it is (a binary file of no facets
// they take for a broken text one).
std::string objHead(const std::string& comment, std::uint64_t faces);
std::string plyHead(const std::string& comment, Precision precision, bool normals,
                    std::uint64_t vertices, std::uint64_t faces);
std::string stlHead(const std::string& comment, std::uint64_t faces);
