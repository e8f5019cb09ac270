// The figures --stats prints for a label map: each label's voxels against its closed
// surface, and the joint mesh's counts with its junction edges.
#pragma once

#include "mesh/figures.h"
#include "mesh/label_mesh.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LabelFigures {
    std::int32_t label = 0;
    std::int64_t voxels = 0;
    // The voxels times the volume of one sample's cell.
    double voxelVolume = 0.0;
    // Of the label's surface.
    std::int64_t triangles = 0;
    double area = 0.0;
    double enclosedVolume = 0.0;
    std::int64_t euler = 0;
    std::int64_t components = 0;
    bool closed = false;
};

// The figures of one label's surface (LabelSurfaces::surface), with its voxel count
// and the volume of a sample's cell.
LabelFigures labelFigures(std::int32_t label, std::int64_t voxels, double cellVolume,
                          const IndexedMesh& surface);

// The edges of the joint mesh that more than two faces share: where three or more
// labels meet.
std::int64_t junctionEdges(const LabelMesh& mesh);

struct LabelReport {
    VolumeSource volume;
    std::int32_t background = 0;
    bool backgroundIsSample = false;
    std::int64_t triangles = 0;
    std::int64_t vertices = 0;
    std::int64_t junctionEdges = 0;
    std::vector<LabelFigures> labels;
    // Labels asked for that no sample holds.
    std::vector<std::int32_t> missing;
    std::optional<ThreadCount> threads;
    std::optional<PhaseTimes> times;
    std::optional<MemoryUse> memory;
};

// The table: the volume's rows, the background, the joint mesh's counts, then one
// line per label under a heading line, in ascending order of the labels.
std::string formatLabelReport(const LabelReport& report);
