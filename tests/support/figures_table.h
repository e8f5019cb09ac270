// The table --stats prints for a built-in surface, from its parts: what the tests of
// the figures and of the tool compare the program's output with.
#pragma once

#include "mesh/figures.h"

#include <string>

// formatReport for a built-in surface without times.
inline std::string formatStats(const std::string& surfaceName, float cellSize, double isoLevel,
                               const MeshStats& stats, const AnalyticFigures& exact) {
    StatsReport report;
    report.surfaceName = surfaceName;
    report.cellSize = cellSize;
    report.isoLevel = isoLevel;
    report.stats = stats;
    report.exact = exact;
    return formatReport(report);
}
