// What the mesh tool's runs share, whichever way they make the mesh (whole in memory,
// streamed, or over ranks): the request's parts the readers take, the checks made
// before any work, the mesh file's header line, and the run's complaints and warnings.
#pragma once

#include "extract/lattice_pass.h"
#include "field/lattice_geometry.h"
#include "mesh/figures.h"
#include "mesh/writers.h"
#include "tools/failure.h"
#include "tools/mesh_options.h"
#include "tools/output_file.h"
#include "volume/volume.h"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a stage that calls into the libraries, whose refusals are exceptions: any
// refusal of theirs is one of the input (status 2). Running out of memory is left to
// the caller, which says so for every stage alike.
template <typename Stage> auto guarded(Stage stage) -> decltype(stage()) {
    try {
        return stage();
    } catch (const Failure&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& refusal) {
        throw Failure(2, refusal.what());
    }
}

// The part of the volume file the request names.
VolumeSelection volumeSelection(const MeshOptions& request);

// The files the run reads, which the output may not be: a volume's header first,
// then the data files it names, as a read would open them. A header that cannot be
// read lists itself alone; the reader refuses it in its turn.
std::vector<std::string> inputFiles(const MeshOptions& request);

// Binary meshes are refused a terminal (status 2), before any work is done; the
// figures and OBJ are text and may go there.
void refuseBinaryOnTerminal(const MeshOptions& request, const Output& output);

// The mesh file's header line for a built-in surface and for a volume.
std::string builtinDescription(const MeshOptions& request);
std::string volumeDescription(const std::string& path, double isoLevel);

// The lattice pass's options for the request, at the level and snap threshold its
// source settled on.
LatticeOptions latticeOptions(const MeshOptions& request, double isoLevel, double snap);

// The --stats table's rows on what was read: a built-in surface's name, cell size and
// exact figures, or (`volume` given) the volume's file, header and lattice.
void describeSource(StatsReport& report, const MeshOptions& request, double isoLevel,
                    const VolumeInfo* volume, const LatticeGeometry& lattice);

// The shortest of a lattice's space directions.
double smallestSpacing(const LatticeGeometry& geometry);

// The complaint for positions the file cannot hold (check.fault set), on a lattice
// whose smallest spacing is `spacing`.
std::string positionComplaint(const MeshOptions& request, double spacing,
                              const PositionCheck& check);

// The warning of an empty mesh: no cell is cut at the level, or every cell touches a
// sample that is not finite.
void warnEmpty(double isoLevel, bool everyCellNotFinite);

// Where a streamed run keeps the parts of its output that wait for the counts: the
// output's own folder, or "" (TMPDIR) for standard output.
std::string spillFolderOf(const std::string& output);
