// Each label's figures from its surface: area, volume, closedness and the Euler
// characteristic as for any mesh (computeStats), the components by union of the
// faces' corners; and the joint mesh's junction edges by sorting its edges.
#include "mesh/label_figures.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <utility>

namespace {

// Follows parent links to the vertex that is its own parent, the one standing for v's set. Each
// step also points v at its grandparent, so later searches get shorter: with links 3 to 2 to 1 to
// 0, root(3) sets parent[3] to 1, goes on to 1 and returns 0. It ends only because links never
// form a cycle, which holds as long as only roots are linked to other roots.
std::uint32_t root(std::vector<std::uint32_t>& parent, std::uint32_t v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

// The width 22 is a minimum: shorter names are padded so that the values line up.
std::string row(const char* name, const std::string& value) {
    char line[200] = {};
    std::snprintf(line, sizeof line, "%-22s%s\n", name, value.c_str());
    return line;
}

// `format` goes to snprintf with one double, so it must hold exactly one conversion for a double.
std::string number(const char* format, double v) {
    char text[64] = {};
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string triple(const double v[3]) {
    return number("%.9g", v[0]) + " " + number("%.9g", v[1]) + " " + number("%.9g", v[2]);
}

} // namespace

// Area, volume and topology come from computeStats; only the component count is worked out here,
// by joining the three corners of each face into one set.
LabelFigures labelFigures(std::int32_t label, std::int64_t voxels, double cellVolume,
                          const IndexedMesh& surface) {
    LabelFigures f;
    f.label = label;
    f.voxels = voxels;
    f.voxelVolume = double(voxels) * cellVolume;
    // No cell count is known for a label's surface, so 0 is passed, and stats.cells is not read.
    // The default precision is Float, so the figures are those of the rounded positions, which the
    // label writers also store.
    const MeshStats stats = computeStats(surface, 0);
    f.triangles = stats.triangles;
    f.area = stats.area;
    f.enclosedVolume = stats.volume;
    f.euler = stats.euler;
    f.closed = stats.closed;
    std::vector<std::uint32_t> parent(surface.vertices.size());
    // Each vertex starts as a set of its own.
    std::iota(parent.begin(), parent.end(), 0u);
    for (const auto& face : surface.faces) {
        const std::uint32_t a = root(parent, face[0]);
        for (int j = 1; j < 3; ++j) {
            const std::uint32_t b = root(parent, face[std::size_t(j)]);
            if (a != b) {
                // The root b goes under a, so a is still a root when the third corner is compared
                // with it. Linking face[1] itself instead of its root would cut it off from the
                // rest of its set.
                parent[b] = a;
            }
        }
    }
    for (std::uint32_t v = 0; v < parent.size(); ++v) {
        // One root is left per component, so two separate tetrahedra with 8 vertices give 2. Parts
        // that share just one vertex count as one component, and a vertex that no face names would
        // count as one by itself.
        f.components += parent[v] == v ? 1 : 0;
    }
    return f;
}

std::int64_t junctionEdges(const LabelMesh& mesh) {
    // Each edge filed under its lower end, by counting first, so that the edges of one
    // vertex sit together and a short sort of each group finds the repeated ones.
    const std::size_t n = mesh.vertices.size();
    std::vector<std::uint32_t> start(n + 1, 0);
    for (const auto& face : mesh.faces) {
        for (int j = 0; j < 3; ++j) {
            const std::uint32_t a = face[std::size_t(j)];
            const std::uint32_t b = face[std::size_t((j + 1) % 3)];
            // Counted one place further on, so that the running sum below turns counts into
            // starts. Lower ends 0, 0 and 2 among 4 vertices give {0, 2, 0, 1, 0}, then {0, 2, 2,
            // 3, 3}: the edge of vertex 2 is at upper[2].
            ++start[std::min(a, b) + 1];
        }
    }
    for (std::size_t v = 0; v < n; ++v) {
        start[v + 1] += start[v];
    }
    std::vector<std::uint32_t> upper(start[n]);
    // A copy to advance while placing, since start must still bound each group in the sort below.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (const auto& face : mesh.faces) {
        for (int j = 0; j < 3; ++j) {
            const std::uint32_t a = face[std::size_t(j)];
            const std::uint32_t b = face[std::size_t((j + 1) % 3)];
            // Taking the lower and the higher end drops the direction, so faces that run along an
            // edge in opposite ways file the same entry.
            upper[fill[std::min(a, b)]++] = std::max(a, b);
        }
    }
    std::int64_t junctions = 0;
    for (std::size_t v = 0; v < n; ++v) {
        const auto first = upper.begin() + std::ptrdiff_t(start[v]);
        const auto last = upper.begin() + std::ptrdiff_t(start[v + 1]);
        std::sort(first, last);
        for (auto i = first; i != last;) {
            auto j = i + 1;
            while (j != last && *j == *i) {
                ++j;
            }
            // A run's length is the number of faces on that edge. Upper ends 5, 5, 5, 8, 8 add one
            // junction: the run of three counts once, the run of two not at all.
            junctions += j - i > 2 ? 1 : 0;
            i = j;
        }
    }
    return junctions;
}

std::string formatLabelReport(const LabelReport& report) {
    const VolumeInfo& v = report.volume.info;
    std::string table;
    table += row("volume", report.volume.path);
    table += row("dimensions", std::to_string(v.size[0]) + " x " + std::to_string(v.size[1]) +
                                   " x " + std::to_string(v.size[2]));
    table += row("sample type", v.type);
    table += row("spacing", triple(v.spacing));
    table += row("origin", triple(v.origin));
    table += row("background", std::to_string(report.background) +
                                   (report.backgroundIsSample ? "" : " (no sample holds it)"));
    table += row("labels", std::to_string(report.labels.size()));
    if (!report.missing.empty()) {
        std::string list;
        for (std::int32_t label : report.missing) {
            list += (list.empty() ? "" : " ") + std::to_string(label);
        }
        table += row("labels not found", list);
    }
    table += row("triangles", std::to_string(report.triangles));
    table += row("vertices", std::to_string(report.vertices));
    table += row("junction edges", std::to_string(report.junctionEdges));
    // A run that got all the threads it asked for has no row here.
    if (report.threads && report.threads->ran < report.threads->requested) {
        table += row("threads", std::to_string(report.threads->ran) + " of " +
                                    std::to_string(report.threads->requested) +
                                    " asked for (capped by the memory of their planes)");
    }
    if (report.times) {
        addTimeRows(table, *report.times);
    }
    if (report.memory) {
        addMemoryRows(table, *report.memory);
    }
    char line[400] = {};
    // These widths match those of the label lines below; change both together or the headings
    // drift off their columns.
    std::snprintf(line, sizeof line, "%11s %12s %18s %18s %18s %10s %10s %6s %10s\n", "label",
                  "voxels", "voxel volume", "enclosed volume", "area", "Euler", "components",
                  "closed", "triangles");
    table += line;
    // The lines follow the order of report.labels, which is not sorted here, so ascending order is
    // the caller's to provide.
    for (const LabelFigures& f : report.labels) {
        // The widths are minimums: a figure from 1e8 up to 1e9 takes 19 characters and pushes the
        // rest of its line right by one rather than being cut. The casts to long long match %lld
        // wherever std::int64_t is another type.
        std::snprintf(line, sizeof line, "%11d %12lld %18s %18s %18s %10lld %10lld %6s %10lld\n",
                      int(f.label), static_cast<long long>(f.voxels), figure(f.voxelVolume).c_str(),
                      figure(f.enclosedVolume).c_str(), figure(f.area).c_str(),
                      static_cast<long long>(f.euler), static_cast<long long>(f.components),
                      f.closed ? "yes" : "no", static_cast<long long>(f.triangles));
        table += line;
    }
    return table;
}
