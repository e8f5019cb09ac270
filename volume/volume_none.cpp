// Volume files in a build without teem: the tool still takes a volume on its command
// line, and refuses it with the one line that says how to get a build that reads it.
#include "volume/volume.h"

struct Volume::Data {};

Volume::Volume() = default;
Volume::~Volume() = default;
Volume::Volume(Volume&&) noexcept = default;
Volume& Volume::operator=(Volume&&) noexcept = default;

const VolumeInfo& Volume::info() const {
    static const VolumeInfo empty;
    return empty;
}

const LatticeGeometry& Volume::geometry() const {
    static const LatticeGeometry empty;
    return empty;
}

PlaneSampler Volume::sampler() const {
    return [](std::int64_t, double*) {};
}

namespace {

const char* const noVolumes =
    "this build reads no volume files: build it with teem (Debian's libteem-dev)";

} // namespace

std::string readVolume(const std::string&, Volume&, const VolumeAccess&) {
    return noVolumes;
}

std::string volumeFiles(const std::string&, const VolumeAccess&, std::vector<std::string>&) {
    return noVolumes;
}
