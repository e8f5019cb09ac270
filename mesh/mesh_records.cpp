// The heads of the mesh files.
#include "mesh/mesh_records.h"

#include "mesh/writers.h"

// Builds, in memory, the bytes that come before the data of an OBJ, PLY or STL file. The caller's
// comment goes through commentLine in all three, and a face count of zero adds a line to an OBJ
// and turns an STL into a complete text file.
std::string objHead(const std::string& comment, std::uint64_t faces) {
    std::string head = "# " + commentLine(comment) + "\n";
    if (faces == 0) {
        // Said in the file, and it keeps the file above the size below which some
        // readers take an OBJ for a broken one.
        head += "# no faces: the mesh is empty\n";
    }
    return head;
}

std::string plyHead(const std::string& comment, Precision precision, bool normals,
                    std::uint64_t vertices, std::uint64_t faces) {
    // Normals stay float even beside double coordinates, as plyVertex writes them: a double vertex
    // with its normal takes 24 + 12 = 36 bytes.
    const std::string coordinate = precision == Precision::Float ? "float" : "double";
    return "ply\n"
           "format binary_little_endian 1.0\n"
           "comment " +
           commentLine(comment) + "\nelement vertex " + std::to_string(vertices) +
           "\n"
           "property " +
           coordinate + " x\n" + "property " + coordinate + " y\n" + "property " + coordinate +
           " z\n" +
           (normals ? "property float nx\n"
                      "property float ny\n"
                      "property float nz\n"
                    : "") +
           "element face " + std::to_string(faces) +
           "\n"
           "property list uchar int vertex_indices\n"
           "end_header\n";
}

std::string stlHead(const std::string& comment, std::uint64_t faces) {
    if (faces == 0) {
        const std::string name = commentLine(comment);
        return "solid " + name + "\nendsolid " + name + "\n";
    }
    std::string head = stlHeader(comment);
    char count[4];
    putU32(count, std::uint32_t(faces));
    // The length is given because the count holds zero bytes: 5 faces are 05 00 00 00, which a
    // C-string append would cut short.
    head.append(count, sizeof count);
    return head;
}
