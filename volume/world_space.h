// A volume's positions turned between the two patient spaces scans come in: RAS (x to
// the right, y to the front, z up: NIfTI's) and LPS (x to the left, y to the back:
// DICOM's). The two differ by a half turn about z, so meshes of one scan read from
// either kind of file overlay once both are in one space.
#pragma once

#include "field/lattice_geometry.h"
#include "volume/volume_info.h"

#include <string>

// Puts the volume's positions in `space` ("RAS" or "LPS"): from the other one, the x
// and y of the origin and of every axis are negated (exactly: a sign flip), in
// `geometry` and in the origin `info` shows, `info.space` becomes `space` and a note
// says so; in that space already, nothing changes. Returns "" or the reason it cannot
// be done (the file does not say which space its positions are in); then nothing is
// changed.
std::string changeSpace(const std::string& space, VolumeInfo& info, LatticeGeometry& geometry);
