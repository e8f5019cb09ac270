// DICOM series and multi-frame files through the built marching-cubes-mesh, against
// what pydicom reads of the same files (tests/tools/dicom_peers.py): the mesh of the
// same samples on the same frame written as NRRD, and scikit-image's mesh taken to
// world coordinates through pydicom's frame.
#include "tests/support/mesh_readers.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string& dicomFolder() {
    static ScratchFolder folder;
    static const bool written = [] {
        const std::string command =
            std::string(MC_PYTHON) + " '" + MC_DICOM_PEERS + "' '" + folder.path() + "' 2>&1";
        const std::string report = commandOutput(command);
        EXPECT_NE(report.find("\nexit 0"), std::string::npos) << command << "\n" << report;
        return true;
    }();
    (void)written;
    return folder.path();
}

struct Peer {
    double level = 0.0;
    std::size_t vertices = 0;
    std::size_t triangles = 0;
    double area = 0.0;
    double low[3] = {0.0, 0.0, 0.0};
    double high[3] = {0.0, 0.0, 0.0};
    std::vector<Vertex> positions;
};

std::map<std::string, Peer> peers() {
    std::map<std::string, Peer> found;
    std::istringstream lines(fileBytes(dicomFolder() + "/peers.txt"));
    std::string name;
    Peer p;
    while (lines >> name >> p.level >> p.vertices >> p.triangles >> p.area >> p.low[0] >>
           p.low[1] >> p.low[2] >> p.high[0] >> p.high[1] >> p.high[2]) {
        const std::string bytes = fileBytes(dicomFolder() + "/" + name + ".vertices");
        p.positions.resize(bytes.size() / (3 * sizeof(double)));
        for (std::size_t v = 0; v < p.positions.size(); ++v) {
            double xyz[3];
            std::copy_n(bytes.data() + v * sizeof xyz, sizeof xyz, reinterpret_cast<char*>(xyz));
            p.positions[v] = {xyz[0], xyz[1], xyz[2]};
        }
        found[name] = p;
    }
    return found;
}

// An OBJ file without its comment lines, which name the input.
std::string withoutComments(const std::string& obj) {
    std::istringstream lines(obj);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

double meshArea(const ReadMesh& mesh) {
    double area = 0.0;
    for (const auto& face : mesh.faces) {
        const Vertex& a = mesh.positions[std::size_t(face[0])];
        const Vertex& b = mesh.positions[std::size_t(face[1])];
        const Vertex& c = mesh.positions[std::size_t(face[2])];
        const double e1[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
        const double e2[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    }
    return area;
}

// How many of `theirs` have no vertex of `ours` within `tolerance` on every axis, each
// of ours matched once.
std::size_t unmatched(std::vector<Vertex> ours, const std::vector<Vertex>& theirs,
                      double tolerance) {
    std::sort(ours.begin(), ours.end(), [](const Vertex& a, const Vertex& b) { return a.x < b.x; });
    std::vector<bool> used(ours.size(), false);
    std::size_t missing = 0;
    for (const Vertex& v : theirs) {
        auto at = std::lower_bound(ours.begin(), ours.end(), v.x - tolerance,
                                   [](const Vertex& a, double x) { return a.x < x; });
        bool found = false;
        for (; at != ours.end() && at->x <= v.x + tolerance && !found; ++at) {
            const std::size_t i = std::size_t(at - ours.begin());
            if (!used[i] && std::fabs(at->y - v.y) <= tolerance &&
                std::fabs(at->z - v.z) <= tolerance) {
                used[i] = true;
                found = true;
            }
        }
        missing += found ? 0 : 1;
    }
    return missing;
}

ToolRun meshOf(const std::string& volume, std::vector<std::string> args = {}) {
    args.insert(args.begin(), volume);
    args.push_back("--precision");
    args.push_back("double");
    return runTool(args);
}

TEST(DicomTool, MeshesAreTheNrrdTwinsAndScikitImagesOnPydicomsFrame) {
    // An oblique series in Hounsfield units stored in shuffled order, the same as one
    // enhanced multi-frame file, a series sheared by a tilted gantry, pydicom's RT Dose
    // (GridFrameOffsetVector, DoseGridScaling), and an unevenly spaced series, which
    // NRRD cannot hold: its vertices are compared instead.
    const std::map<std::string, Peer> known = peers();
    for (const char* name : {"oblique", "enhanced.dcm", "tilted", "pydicom_rtdose.dcm", "uneven"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(known.count(name), 1u);
        const Peer& peer = known.at(name);
        const ToolRun run = meshOf(dicomFolder() + "/" + name);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::string twin = dicomFolder() + "/" + name + ".nrrd";
        if (std::ifstream(twin).good()) {
            const ToolRun nrrd = meshOf(twin);
            ASSERT_EQ(nrrd.status, 0) << nrrd.err;
            EXPECT_TRUE(withoutComments(run.out) == withoutComments(nrrd.out));
        }
        const ReadMesh mesh = readObj(run.out);
        ASSERT_EQ(mesh.error, "");
        EXPECT_EQ(mesh.positions.size(), peer.vertices);
        EXPECT_EQ(mesh.faces.size(), peer.triangles);
        const double area = meshArea(mesh);
        // The same vertices; the area differs where an ambiguous cell (a face with its
        // two diagonals on either side of the level) is cut along the other diagonal by
        // scikit-image's table: by at most 1e-5 of it on these series.
        EXPECT_LE(std::fabs(area - peer.area), 1e-5 * peer.area) << area << " " << peer.area;
        double extent = 0.0;
        for (int r = 0; r < 3; ++r) {
            extent = std::max({extent, std::fabs(peer.low[r]), std::fabs(peer.high[r])});
        }
        // scikit-image's vertices are float32 lattice coordinates.
        EXPECT_EQ(unmatched(mesh.positions, peer.positions, 1e-6 * extent), 0u);
        // The same default level: the middle of the rescaled values' range.
        const ToolRun stats = meshOf(dicomFolder() + "/" + name, {"--stats"});
        const std::size_t at = stats.out.find("iso level");
        ASSERT_NE(at, std::string::npos) << stats.out;
        EXPECT_EQ(std::atof(stats.out.c_str() + stats.out.find_first_not_of(' ', at + 9)),
                  peer.level);
    }
}

TEST(DicomTool, SeriesTakesOneSeriesOfAFolder) {
    // The folder's series AX T1 holds the samples and positions of the uneven series.
    const std::string folder = dicomFolder() + "/two_series";
    const ToolRun taken = meshOf(folder, {"--series", "1.2.826.0.1.3680043.8.498.11"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    const ToolRun alone = meshOf(dicomFolder() + "/uneven");
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(withoutComments(taken.out) == withoutComments(alone.out));
    const ToolRun other = meshOf(folder, {"--series", "1.2.826.0.1.3680043.8.498.12"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_FALSE(withoutComments(other.out) == withoutComments(alone.out));
}

} // namespace
