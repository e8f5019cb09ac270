// The streamed and the ranked lattice runs. Both cut the lattice's cell layers into
// ranges (lattice_range.h): a streamed run walks windows of layers one after another,
// each on every thread, and hands each window's vertices and faces to the file once
// the next window has been walked (the seam between them needs both); a rank walks
// its own range, swaps with its neighbours which of the seam planes' vertices their
// faces use, takes its place in the output from prefix sums over the ranks, and writes
// its bytes there.
#include "tools/streamed_run.h"

#include "extract/lattice_range.h"
#include "extract/slab_runner.h"
#include "field/builtin_lattice.h"
#include "mesh/block_writer.h"
#include "mesh/figures.h"
#include "mesh/mesh_stream.h"
#include "mesh/mesh_tally.h"
#include "mesh/writers.h"
#include "tools/failure.h"
#include "tools/message_text.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "tools/run_memory.h"
#include "tools/run_pieces.h"
#include "tools/shared_output.h"
#include "volume/volume.h"
#include "volume/volume_format.h"
#include "volume/volume_stream.h"
#include "volume/world_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

const char notEnoughMemory[] = "not enough memory to finish the run";

MeshFileFormat fileFormat(MeshFormat format) {
    switch (format) {
    case MeshFormat::Ply:
        return MeshFileFormat::Ply;
    case MeshFormat::Stl:
        return MeshFileFormat::Stl;
    case MeshFormat::Obj:
    default:
        return MeshFileFormat::Obj;
    }
}

// What a streamed or ranked run cuts: the lattice, its samples a window at a time, the
// level and the snap threshold, and the file's header line.
struct StreamSource {
    LatticeGeometry geometry;
    std::unique_ptr<VolumeStream> volume;
    PlaneSampler builtin;
    double isoLevel = 0.0;
    double snap = LatticeOptions().snap;
    std::string description;
    // A volume's header, with its value range once read.
    VolumeInfo info;
    // The smallest lattice spacing, for the check of float positions.
    double spacing = 0.0;

    // Makes the planes [first, end) (clamped to the lattice) ready to sample.
    void window(std::int64_t first, std::int64_t end, const std::string& path) {
        if (!volume) {
            return;
        }
        first = std::max<std::int64_t>(first, 0);
        end = std::min(end, geometry.size[2]);
        const std::string complaint = volume->window(first, end);
        if (!complaint.empty()) {
            throw Failure(2, shownPath(path) + ": " + complaint);
        }
    }
    PlaneSampler sampler() const { return volume ? volume->sampler() : builtin; }
};

// Opens the source; a volume's range (which the snap threshold, and without --iso the
// level, follow) is not read yet.
StreamSource openSource(const MeshOptions& request) {
    StreamSource source;
    if (request.mode != MeshMode::Volume) {
        source.geometry = builtinLattice(request.cellSize);
        source.builtin = builtinSampler(request.surface, source.geometry);
        source.isoLevel = request.isoLevel;
        source.description = builtinDescription(request);
        source.spacing = double(request.cellSize);
        return source;
    }
    const std::string complaint =
        openVolumeStream(request.volumePath, VolumeAccess{request.dataAnywhere},
                         volumeSelection(request), source.volume);
    if (!complaint.empty()) {
        throw Failure(2, shownPath(request.volumePath) + ": " + complaint);
    }
    source.geometry = source.volume->geometry();
    if (!request.space.empty()) {
        const std::string refusal =
            changeSpace(request.space, source.volume->info(), source.geometry);
        if (!refusal.empty()) {
            throw Failure(2, shownPath(request.volumePath) + ": " + refusal);
        }
    }
    source.spacing = smallestSpacing(source.geometry);
    return source;
}

// Starts the volume's samples again from the first plane.
void rewind(StreamSource& source, const MeshOptions& request) {
    if (!source.volume) {
        return;
    }
    const std::string complaint = guarded([&] { return source.volume->rewind(); });
    if (!complaint.empty()) {
        throw Failure(2, shownPath(request.volumePath) + ": " + complaint);
    }
}

// The level and the snap threshold from the range of the samples.
void settle(const MeshOptions& request, const SampleRange& range, StreamSource& source) {
    if (!source.volume) {
        return;
    }
    source.info = source.volume->info();
    setRange(source.info, range);
    source.isoLevel = request.isoGiven ? request.isoLevel : middleOfRange(source.info);
    source.snap = volumeSnapDistance(source.info);
    source.description = volumeDescription(request.volumePath, source.isoLevel);
}

// --close merges its caps over the whole mesh and --iso otsu takes a histogram of every
// sample: refused, with `why` the run does not hold them and `remedy` what to do.
void refuseWhatNeedsTheWhole(const MeshOptions& request, const char* why, const char* remedy) {
    if (request.close || request.isoOtsu) {
        const char* option = request.close ? "--close" : "--iso otsu";
        throw Failure(2, std::string(option) + " needs the whole mesh in memory, and " + why +
                             ": " + remedy + ", or leave " + option + " out");
    }
}

// A streamed run's threads hold their planes within a quarter of the budget.
LatticeOptions heldTo(LatticeOptions options, std::int64_t budget) {
    options.planeMemory = std::max<std::int64_t>(budget / 4, 1);
    return options;
}

MeshFileShape fileShape(const MeshOptions& request, const StreamSource& source) {
    MeshFileShape shape;
    shape.format = fileFormat(request.format);
    shape.comment = source.description;
    shape.precision = request.precision;
    shape.normals = request.normals;
    shape.threads = request.threads;
    return shape;
}

// Refuses (status 2) positions the file cannot hold, as the in-memory run does.
void checkRangePositions(const MeshOptions& request, const StreamSource& source,
                         const LatticeRange& range) {
    const PositionCheck check =
        checkPositions(range.parts, request.precision, 1e-3 * source.spacing, request.threads);
    if (check.fault != PositionCheck::None) {
        throw Failure(2, positionComplaint(request, source.spacing, check));
    }
}

// The vertices of a range's first plane, which lead its first part (null for none).
const Vertex* firstPlaneOf(const LatticeRange* range) {
    return range != nullptr && !range->parts.empty() ? range->parts.front().vertices.data()
                                                     : nullptr;
}

// The corners of every face of a range, for STL: the range's own vertices, and for
// numbers past them those of the next range's first plane (`seam`, in its order).
std::vector<Vertex> cornersOf(const LatticeRange& range, const Vertex* seam) {
    std::vector<Vertex> corners;
    corners.reserve(std::size_t(range.faces()) * 3);
    // Where each part's vertices start among the range's; a part's faces name its own
    // and those of the parts after it.
    std::vector<std::size_t> start(range.parts.size() + 1, 0);
    for (std::size_t p = 0; p < range.parts.size(); ++p) {
        start[p + 1] = start[p] + range.parts[p].vertices.size();
    }
    const std::size_t own = start.back();
    for (std::size_t p = 0; p < range.parts.size(); ++p) {
        for (const auto& face : range.parts[p].faces) {
            for (const std::uint32_t v : face) {
                // Only a range with a next one has faces that name its plane, and then
                // `seam` is given.
                assert(v < own || seam != nullptr);
                if (v >= own) {
                    // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
                    corners.push_back(seam[v - own]);
                    continue;
                }
                std::size_t q = p;
                while (v >= start[q + 1]) {
                    ++q;
                }
                corners.push_back(range.parts[q].vertices[v - start[q]]);
            }
        }
    }
    return corners;
}

// The corners of a rank's faces once stitched, a block of faces at a time: its kept
// vertices, numbered from `offset` on in its windows' parts' order, and past them the
// next rank's kept first-plane vertices (`seam`, in their order).
class StitchedCorners {
public:
    StitchedCorners(const std::vector<LatticeRange>& windows, std::uint32_t offset,
                    std::vector<Vertex> seam)
        : seam_(std::move(seam)) {
        start_.push_back(offset);
        for (const LatticeRange& w : windows) {
            for (const IndexedMesh& part : w.parts) {
                parts_.push_back(&part);
                start_.push_back(start_.back() + part.vertices.size());
            }
        }
    }
    std::size_t parts() const { return parts_.size(); }
    const IndexedMesh& part(std::size_t p) const { return *parts_[p]; }
    // The number of part p's first vertex (p up to parts()).
    std::uint32_t start(std::size_t p) const { return std::uint32_t(start_[p]); }
    // Hands each(corners, faces) the corners of every face in order, in blocks.
    template <typename Each> void forEachBlock(Each each) const {
        constexpr std::size_t block = std::size_t(1) << 16;
        std::vector<Vertex> corners;
        corners.reserve(3 * block);
        const std::size_t own = start_.back();
        for (std::size_t p = 0; p < parts_.size(); ++p) {
            const auto& faces = parts_[p]->faces;
            for (std::size_t f = 0; f < faces.size(); f += block) {
                corners.clear();
                const std::size_t end = std::min(faces.size(), f + block);
                for (std::size_t i = f; i < end; ++i) {
                    for (const std::uint32_t v : faces[i]) {
                        if (v >= own) {
                            corners.push_back(seam_[v - own]);
                            continue;
                        }
                        assert(v >= start_[p]);
                        std::size_t q = p;
                        while (v >= start_[q + 1]) {
                            ++q;
                        }
                        corners.push_back(parts_[q]->vertices[v - start_[q]]);
                    }
                }
                each(corners.data(), end - f);
            }
        }
    }

private:
    std::vector<const IndexedMesh*> parts_;
    std::vector<std::size_t> start_;
    std::vector<Vertex> seam_;
};

// The windows of a streamed run: as many layers as the budget holds. A quarter of it
// goes to the window's samples and a quarter to the threads' planes; the other half
// holds the meshes, measured on the windows walked so far: the range held back for its
// seam, and the one being walked, with room to spare for the blocks its slabs' parts
// outgrow as they fill: three meshes of a window at the most.
class WindowPlan {
public:
    // Until the windows show more, a layer's mesh is taken to be a surface that crosses
    // it along four times its sides, at about 40 bytes a triangle.
    WindowPlan(std::int64_t budget, const LatticeGeometry& lattice, std::int64_t planeBytes,
               int threads)
        : quarter_(std::max<std::int64_t>(budget / 4, 1)), planeBytes_(planeBytes),
          layers_(lattice.size[2] - 1),
          thick_(std::int64_t(requestedThreads(threads)) * latticeSlabs.minimumPlanes),
          meshPerLayer_(4 * (lattice.size[0] + lattice.size[1]) * 40) {}

    std::int64_t next(std::int64_t first) const {
        std::int64_t count = quarter_ / std::max<std::int64_t>(planeBytes_, 1);
        // No thicker than every thread's slabs need until a window has shown what its
        // mesh takes.
        count = std::min(count, 2 * quarter_ / (3 * meshPerLayer_));
        if (!measured_) {
            count = std::min(count, thick_);
        }
        return std::min(layers_, first + std::max<std::int64_t>(count, 1));
    }
    void walked(const LatticeRange& range) {
        std::int64_t bytes = 0;
        for (const IndexedMesh& m : range.parts) {
            bytes +=
                std::int64_t(m.vertices.size() * sizeof(Vertex) + m.normals.size() * sizeof(Point) +
                             m.faces.size() * sizeof(m.faces[0]));
        }
        const std::int64_t layers = std::max<std::int64_t>(range.end - range.first, 1);
        meshPerLayer_ = std::max(meshPerLayer_, bytes / layers + 1);
        measured_ = true;
    }

private:
    std::int64_t quarter_;
    std::int64_t planeBytes_;
    std::int64_t layers_;
    std::int64_t thick_;
    std::int64_t meshPerLayer_;
    bool measured_ = false;
};

// The bytes a scan of the samples' range reads at a time: enough to keep every thread
// busy, and no more, whatever the budget.
std::int64_t scanWindow(std::int64_t budget) {
    return std::min<std::int64_t>(budget / 2, std::int64_t(64) << 20);
}

// The planes a range of layers reads: one before (crossings snap onto its first plane
// from below) and two past its end (the last layer's far plane, and with normals the
// gradient beyond it).
constexpr std::int64_t planesBefore = 1;
constexpr std::int64_t planesAfter = 3;

// The figures of the --stats table that a run made without the whole mesh adds up.
struct Tally {
    std::int64_t cells = 0;
    std::int64_t nanCells = 0;
    std::int64_t collapsed = 0;
    std::int64_t vertices = 0;
    std::int64_t faces = 0;
    ThreadCount threads;
};

void count(Tally& tally, const LatticeRange& range, std::int64_t kept) {
    tally.cells += range.cells;
    tally.nanCells += range.nanCells;
    tally.collapsed += range.collapsedTriangles;
    tally.vertices += kept;
    tally.faces += range.faces();
    if (range.first < range.end) {
        tally.threads = ThreadCount{range.threads, range.threadsRequested, range.threadsPlanned};
    }
}

// The table of a run whose figures were added up without the whole mesh.
StatsReport streamedReport(const MeshOptions& request, const StreamSource& source,
                           const Tally& tally, const TopologyTally& topology,
                           const SurfaceSums& sums) {
    StatsReport report;
    report.isoLevel = source.isoLevel;
    report.precision = request.precision;
    MeshStats& stats = report.stats;
    stats.cells = tally.cells;
    stats.nonEmptyCells = -1;
    stats.triangles = tally.faces;
    stats.weldedVertices = tally.vertices;
    stats.collapsedTriangles = tally.collapsed;
    stats.area = sums.area();
    stats.volume = sums.volume();
    stats.closed = topology.closed();
    stats.euler = topology.euler();
    report.nanCells = tally.nanCells;
    report.threads = tally.threads;
    describeSource(report, request, source.isoLevel, source.volume ? &source.info : nullptr,
                   source.geometry);
    return report;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Walks the lattice window by window within the budget and hands every range, once
// the one after it is walked, to release(range, next) (next null for the last).
template <typename Release>
std::int64_t walkWindows(StreamSource& source, const MeshOptions& request,
                         const LatticeOptions& options, std::int64_t budget, Release&& release) {
    const std::int64_t layers = source.geometry.size[2] - 1;
    const std::int64_t planeBytes = source.volume ? source.volume->planeBytes() : 0;
    WindowPlan plan(budget, source.geometry, planeBytes, request.threads);
    std::optional<LatticeRange> held;
    std::int64_t windows = 0;
    for (std::int64_t first = 0; first < layers;) {
        const std::int64_t end = plan.next(first);
        source.window(first - planesBefore, end + planesAfter, request.volumePath);
        LatticeRange range = guarded([&] {
            return extractLatticeRange(source.geometry, source.sampler(), options, first, end);
        });
        ++windows;
        plan.walked(range);
        if (held && !release(*held, &range)) {
            return windows;
        }
        held = std::move(range);
        first = end;
    }
    if (held) {
        release(*held, nullptr);
    }
    return windows;
}

} // namespace

std::int64_t sampleBytes(const MeshOptions& request) {
    if (request.mode == MeshMode::ViewerExact || request.labels) {
        return 0;
    }
    if (request.mode == MeshMode::Lattice) {
        // A built-in field's samples are computed a plane at a time, never held: its
        // lattice, as doubles, counts only against a budget the request gives.
        if (request.memory <= 0) {
            return 0;
        }
        const LatticeGeometry g = builtinLattice(request.cellSize);
        return g.size[0] * g.size[1] * g.size[2] * std::int64_t(sizeof(double));
    }
    // Only the formats that can give their planes in order stream; opening the others
    // as a stream would read them whole just to learn their size.
    VolumeFormat format;
    if (!detectVolumeFormat(request.volumePath, format).empty() ||
        (format != VolumeFormat::Nrrd && format != VolumeFormat::Nifti &&
         format != VolumeFormat::MetaImage)) {
        return -1;
    }
    std::unique_ptr<VolumeStream> stream;
    if (!openVolumeStream(request.volumePath, VolumeAccess{request.dataAnywhere},
                          volumeSelection(request), stream)
             .empty() ||
        !stream->streamed()) {
        return -1;
    }
    return stream->planeBytes() * stream->geometry().size[2];
}

bool streams(const MeshOptions& request, std::int64_t samples, std::int64_t budget) {
    if (request.mode == MeshMode::ViewerExact || request.labels || samples <= 0) {
        return false;
    }
    return samples > budget / 2 || (request.mode == MeshMode::Volume && samples > maxVolumeBytes);
}

void streamedRun(const MeshOptions& request, std::int64_t budget) {
    Output output(request.output, inputFiles(request));
    refuseBinaryOnTerminal(request, output);
    refuseWhatNeedsTheWhole(request, "this run's samples are streamed to stay within --memory",
                            "give more --memory");
    Progress line(progressWanted(request.quiet));
    StreamSource source = guarded([&] { return openSource(request); });
    const std::int64_t layers = source.geometry.size[2] - 1;
    PhaseTimes times;
    if (source.volume) {
        const Clock::time_point start = Clock::now();
        line.phase("scanning");
        SampleRange range;
        const std::string complaint = guarded([&] {
            return scanRange(*source.volume, 0, source.geometry.size[2], scanWindow(budget),
                             requestedThreads(request.threads), range);
        });
        if (!complaint.empty()) {
            throw Failure(2, shownPath(request.volumePath) + ": " + complaint);
        }
        settle(request, range, source);
        rewind(source, request);
        times.read = secondsSince(start);
    }
    LatticeOptions options = heldTo(latticeOptions(request, source.isoLevel, source.snap), budget);
    std::atomic<std::int64_t> planesDone{0};
    options.planesDone = &planesDone;
    Tally tally;
    std::vector<std::uint8_t> before;
    std::uint32_t offset = 0;
    // Stitches a range to its neighbours: its vertices and faces as the output holds them.
    const auto stitched = [&](LatticeRange& range, const LatticeRange* next) {
        static const std::vector<std::uint8_t> none;
        const RangeStitch stitch = guarded(
            [&] { return RangeStitch(range, before, next ? next->firstUsed : none, offset); });
        before = range.seamUsed;
        stitchRange(range, stitch, request.threads);
        checkRangePositions(request, source, range);
        count(tally, range, stitch.keptVertices());
        offset = stitch.nextOffset();
    };
    if (request.stats) {
        // The figures: first the topology and the bounds (which the volume's sums are
        // taken about), then, walking again, the sums in the faces' order.
        const Clock::time_point start = Clock::now();
        line.phase("extracting", &planesDone, 2 * layers);
        StreamedTopology topology;
        PositionBounds bounds;
        const std::int64_t windows = walkWindows(
            source, request, options, budget, [&](LatticeRange& range, const LatticeRange* next) {
                stitched(range, next);
                for (const IndexedMesh& part : range.parts) {
                    topology.add(part.faces.data(), part.faces.size());
                    bounds.add(part.vertices.data(), part.vertices.size(), request.precision);
                }
                topology.settleBelow(offset);
                return true;
            });
        topology.settleAll();
        SurfaceSums sums(bounds, topology.tally().closed(), request.precision);
        rewind(source, request);
        walkWindows(source, request, options, budget,
                    [&](LatticeRange& range, const LatticeRange* next) {
                        const std::vector<Vertex> corners = cornersOf(range, firstPlaneOf(next));
                        sums.add(corners.data(), std::size_t(range.faces()));
                        return true;
                    });
        times.extract = secondsSince(start);
        StatsReport report = streamedReport(request, source, tally, topology.tally(), sums);
        report.times = times;
        report.windows = windows;
        report.memoryBudget = budget;
        report.memory = MemoryUse{peakResidentBytes(), residentFileBytes()};
        line.finish();
        const std::string table = formatReport(report);
        output.write([&](std::FILE* out) { return std::fputs(table.c_str(), out) >= 0; });
        return;
    }
    line.phase("extracting", &planesDone, layers);
    const MeshFileShape shape = fileShape(request, source);
    output.write([&](std::FILE* out) {
        std::unique_ptr<MeshFileStream> file;
        const std::string complaint =
            MeshFileStream::open(shape, out, spillFolderOf(request.output), file);
        if (!complaint.empty()) {
            throw Failure(2, complaint);
        }
        bool written = true;
        walkWindows(
            source, request, options, budget, [&](LatticeRange& range, const LatticeRange* next) {
                std::vector<Vertex> corners;
                if (file->needsCorners()) {
                    corners = cornersOf(range, firstPlaneOf(next));
                }
                stitched(range, next);
                for (const IndexedMesh& m : range.parts) {
                    written =
                        written && file->addVertices(m.vertices.data(),
                                                     request.normals ? m.normals.data() : nullptr,
                                                     m.vertices.size());
                }
                std::size_t corner = 0;
                for (const IndexedMesh& m : range.parts) {
                    written = written &&
                              file->addFaces(m.faces.data(),
                                             corners.empty() ? nullptr : corners.data() + corner,
                                             m.faces.size());
                    corner += 3 * m.faces.size();
                }
                return written;
            });
        return written && file->finish();
    });
    line.finish();
    if (tally.faces == 0 && !request.quiet) {
        warnEmpty(source.isoLevel, tally.cells > 0 && tally.nanCells == tally.cells);
    }
}

// ---- ranks ----

namespace {

// The layers of rank r of `size`: contiguous ranges in rank order; with more ranks
// than layers, the ranks past the last layer get none.
void rankLayers(std::int64_t layers, int rank, int size, std::int64_t& first, std::int64_t& end) {
    const std::int64_t used = std::min<std::int64_t>(layers, size);
    if (rank >= used) {
        first = end = layers;
        return;
    }
    first = layers * rank / used;
    end = layers * (rank + 1) / used;
}

// Every rank learns whether any failed; a failure is thrown on all of them, with the
// lowest failing rank's reason.
template <typename Stage> auto together(Ranks& ranks, Stage stage) -> decltype(stage()) {
    using Result = decltype(stage());
    if constexpr (std::is_void_v<Result>) {
        together(ranks, [&] {
            stage();
            return true;
        });
    } else {
        std::optional<Result> result;
        bool ok = true;
        int status = 0;
        std::string reason;
        try {
            result.emplace(guarded(stage));
        } catch (const Failure& failure) {
            ok = false;
            status = failure.status;
            reason = failure.what();
        } catch (const std::bad_alloc&) {
            ok = false;
            status = 2;
            reason = notEnoughMemory;
        }
        if (!ranks.agree(ok, status, reason)) {
            throw Failure(status, reason);
        }
        return std::move(*result);
    }
}

// Plain values as the bytes the ranks pass each other, and back: every rank runs the
// same build on the same kind of machine.
template <typename T> std::vector<std::uint8_t> bytesOfValues(const T* values, std::size_t count) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(values);
    return std::vector<std::uint8_t>(p, p + count * sizeof(T));
}
template <typename T> std::vector<T> valuesOf(const std::vector<std::uint8_t>& bytes) {
    std::vector<T> v(bytes.size() / sizeof(T));
    std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(v.size() * sizeof(T)),
              reinterpret_cast<std::uint8_t*>(v.data()));
    return v;
}
std::vector<std::uint8_t> bytesOf(const std::vector<Vertex>& v) {
    return bytesOfValues(v.data(), v.size());
}
std::vector<Vertex> verticesOf(const std::vector<std::uint8_t>& bytes) {
    return valuesOf<Vertex>(bytes);
}
std::vector<std::uint8_t> bytesOfFaces(const std::vector<Face>& f) {
    return bytesOfValues(f.data(), f.size());
}
std::vector<Face> facesOf(const std::vector<std::uint8_t>& bytes) {
    return valuesOf<Face>(bytes);
}
std::vector<std::uint8_t> bytesOfDoubles(const double (&d)[2]) {
    return bytesOfValues(d, 2);
}
std::vector<double> doublesOf(const std::vector<std::uint8_t>& bytes) {
    return valuesOf<double>(bytes);
}

} // namespace

namespace {

// A rank's run once its output is open; a failure here is every rank's (each stage
// ends with the ranks' agreement), so they drop the shared file together.
void rankWork(const MeshOptions& request, std::int64_t budget, Ranks& ranks,
              std::optional<Output>& table, std::optional<SharedOutputFile>& output);

} // namespace

void rankedRun(const MeshOptions& request, std::int64_t budget, Ranks& ranks) {
    together(ranks, [&] {
        refuseWhatNeedsTheWhole(request, "a run under mpirun shares it out among the ranks",
                                "run it as one process");
    });
    // The table goes where a one-process run's goes, written by rank 0 alone; a mesh
    // goes into the file every rank writes its part of.
    std::optional<Output> table;
    std::optional<SharedOutputFile> output;
    if (!request.stats) {
        output.emplace(ranks, request.output, inputFiles(request));
    } else {
        together(ranks, [&] {
            if (ranks.rank() == 0) {
                table.emplace(request.output, inputFiles(request));
            }
        });
    }
    try {
        rankWork(request, budget, ranks, table, output);
    } catch (const Failure&) {
        if (output) {
            output->discard();
        }
        throw;
    }
}

namespace {

void rankWork(const MeshOptions& request, std::int64_t budget, Ranks& ranks,
              std::optional<Output>& table, std::optional<SharedOutputFile>& output) {
    StreamSource source = together(ranks, [&] { return openSource(request); });
    const std::int64_t planes = source.geometry.size[2];
    const std::int64_t layers = planes - 1;
    std::int64_t first = 0;
    std::int64_t end = 0;
    rankLayers(layers, ranks.rank(), ranks.size(), first, end);
    // The planes this rank owns: those its layers start on, and the last one with the
    // last layer.
    const std::int64_t ownEnd = end == layers && first < end ? planes : end;
    PhaseTimes times;
    if (source.volume) {
        const Clock::time_point scan = Clock::now();
        SampleRange range;
        together(ranks, [&] {
            if (first < ownEnd) {
                const std::string complaint =
                    scanRange(*source.volume, first, ownEnd, scanWindow(budget),
                              requestedThreads(request.threads), range);
                if (!complaint.empty()) {
                    throw Failure(2, shownPath(request.volumePath) + ": " + complaint);
                }
            }
        });
        // The range over every rank's planes: a rank none of whose samples is finite
        // takes no part in the smallest and largest.
        const double inf = std::numeric_limits<double>::infinity();
        SampleRange all;
        all.anyFinite = ranks.maximum(std::int64_t(range.anyFinite ? 1 : 0)) == 1;
        all.minimum = ranks.minimum(range.anyFinite ? range.minimum : inf);
        all.maximum = ranks.maximum(range.anyFinite ? range.maximum : -inf);
        if (!all.anyFinite) {
            all.minimum = all.maximum = 0.0;
        }
        all.nanSamples = ranks.sum(range.nanSamples);
        all.infiniteSamples = ranks.sum(range.infiniteSamples);
        settle(request, all, source);
        together(ranks, [&] { rewind(source, request); });
        times.read = ranks.maximum(secondsSince(scan));
    }
    const Clock::time_point walk = Clock::now();
    const LatticeOptions options =
        heldTo(latticeOptions(request, source.isoLevel, source.snap), budget);
    // The rank's range, walked a window at a time within the budget: the windows'
    // meshes are held (the rank's place in the file is known only once every rank has
    // walked its range), their samples dropped as the walk moves on.
    std::vector<LatticeRange> windows = together(ranks, [&] {
        std::vector<LatticeRange> walked;
        WindowPlan plan(budget, source.geometry, source.volume ? source.volume->planeBytes() : 0,
                        request.threads);
        for (std::int64_t at = first; at < end || walked.empty();) {
            const std::int64_t to = std::min(end, plan.next(at));
            if (at < to) {
                source.window(at - planesBefore, to + planesAfter, request.volumePath);
            }
            walked.push_back(
                extractLatticeRange(source.geometry, source.sampler(), options, at, to));
            plan.walked(walked.back());
            at = to;
        }
        return walked;
    });
    const std::size_t last = windows.size() - 1;
    // The seam exchange: which vertices of each seam plane the faces on either side use.
    const std::vector<std::uint8_t> before = ranks.passUp(windows.back().seamUsed);
    const std::vector<std::uint8_t> after = ranks.passDown(windows.front().firstUsed);
    const MeshFileShape shape = fileShape(request, source);
    // The corners of STL's faces: those in the next rank's first plane come from it.
    std::vector<Vertex> corners;
    if (shape.format == MeshFileFormat::Stl && !request.stats) {
        const LatticeRange& head = windows.front();
        const Vertex* leading = firstPlaneOf(&head);
        const std::vector<Vertex> firstPlane(leading, leading + head.firstPlaneVertices);
        const std::vector<Vertex> seam = verticesOf(ranks.passDown(bytesOf(firstPlane)));
        for (std::size_t w = 0; w <= last; ++w) {
            const std::vector<Vertex> more =
                cornersOf(windows[w], w < last ? firstPlaneOf(&windows[w + 1]) : seam.data());
            corners.insert(corners.end(), more.begin(), more.end());
        }
    }
    // The windows stitched to each other, the first and last to the neighbouring ranks,
    // from `offset` on: returns the vertices they keep, and with `apply`, numbers them.
    const auto stitchAll = [&](std::int64_t offset, bool apply) {
        std::int64_t at = offset;
        for (std::size_t w = 0; w <= last; ++w) {
            const RangeStitch stitch(windows[w], w == 0 ? before : windows[w - 1].seamUsed,
                                     w < last ? windows[w + 1].firstUsed : after,
                                     std::uint32_t(at));
            if (apply) {
                stitchRange(windows[w], stitch, request.threads);
                checkRangePositions(request, source, windows[w]);
            }
            at = stitch.nextOffset();
        }
        return at - offset;
    };
    const std::int64_t kept = together(ranks, [&] { return stitchAll(0, false); });
    const std::int64_t offset = ranks.exclusiveSum(kept);
    std::int64_t ownFaces = 0;
    for (const LatticeRange& w : windows) {
        ownFaces += w.faces();
    }
    const std::int64_t vertices = ranks.sum(kept);
    const std::int64_t faces = ranks.sum(ownFaces);
    const std::int64_t unstitched = windows.front().vertices();
    together(ranks, [&] { stitchAll(offset, true); });
    if (request.stats) {
        // Each rank settles its own vertices, the faces of the rank below that reach
        // its first plane included; the sums run through the ranks in their order.
        const std::uint32_t next = std::uint32_t(offset + kept);
        std::vector<Face> reaching;
        for (const IndexedMesh& part : windows.back().parts) {
            for (const Face& f : part.faces) {
                if (std::max({f[0], f[1], f[2]}) >= next) {
                    reaching.push_back(f);
                }
            }
        }
        const std::vector<std::uint8_t> below = ranks.passUp(bytesOfFaces(reaching));
        StreamedTopology topology{std::uint32_t(offset)};
        const std::vector<Face> lower = facesOf(below);
        topology.add(lower.data(), lower.size(), false);
        // The sums' corners: the first-plane vertices the next rank keeps lead its own.
        const LatticeRange& head = windows.front();
        const std::int64_t keptFirst = head.firstPlaneVertices - (unstitched - head.vertices());
        const Vertex* leading = firstPlaneOf(&head);
        const StitchedCorners stitched(
            windows, std::uint32_t(offset),
            verticesOf(ranks.passDown(
                bytesOfValues(leading, std::size_t(std::max<std::int64_t>(keptFirst, 0))))));
        // A part's faces name its vertices and those after it: once its faces are in,
        // the vertices before the next part are settled.
        PositionBounds mine;
        for (std::size_t p = 0; p < stitched.parts(); ++p) {
            const IndexedMesh& part = stitched.part(p);
            topology.add(part.faces.data(), part.faces.size());
            topology.settleBelow(stitched.start(p + 1));
            mine.add(part.vertices.data(), part.vertices.size(), request.precision);
        }
        topology.settleBelow(next);
        TopologyTally all;
        all.usedVertices = ranks.sum(topology.tally().usedVertices);
        all.edges = ranks.sum(topology.tally().edges);
        all.faces = ranks.sum(topology.tally().faces);
        all.manifold = ranks.minimum(topology.tally().manifold ? 1.0 : 0.0) == 1.0;
        PositionBounds bounds;
        bounds.any = ranks.maximum(mine.any ? 1.0 : 0.0) == 1.0;
        const double inf = std::numeric_limits<double>::infinity();
        for (int c = 0; c < 3; ++c) {
            bounds.low[c] = ranks.minimum(mine.any ? mine.low[c] : inf);
            bounds.high[c] = ranks.maximum(mine.any ? mine.high[c] : -inf);
        }
        bounds.largest = ranks.maximum(mine.largest);
        SurfaceSums sums(bounds, all.closed(), request.precision);
        for (int r = 0; r < ranks.size(); ++r) {
            // Round r: rank r takes the sums so far from the rank below and adds its faces.
            double carried[2] = {sums.runningArea(), sums.runningVolume()};
            const std::vector<std::uint8_t> in = ranks.passUp(
                ranks.rank() == r - 1 ? bytesOfDoubles(carried) : std::vector<std::uint8_t>());
            if (ranks.rank() == r) {
                if (!in.empty()) {
                    const std::vector<double> got = doublesOf(in);
                    sums.resume(got[0], got[1]);
                }
                stitched.forEachBlock(
                    [&](const Vertex* c, std::size_t count) { sums.add(c, count); });
            }
        }
        // The last rank holds the whole sums; rank 0 prints them.
        double totals[2] = {sums.runningArea(), sums.runningVolume()};
        const std::vector<std::string> every =
            ranks.gather(std::string(reinterpret_cast<const char*>(totals), sizeof totals));
        if (ranks.rank() == 0) {
            std::memcpy(totals, every.back().data(), sizeof totals);
            sums.resume(totals[0], totals[1]);
        }
        Tally rankTally;
        for (const LatticeRange& w : windows) {
            count(rankTally, w, 0);
        }
        Tally tally;
        tally.cells = ranks.sum(rankTally.cells);
        tally.nanCells = ranks.sum(rankTally.nanCells);
        tally.collapsed = ranks.sum(rankTally.collapsed);
        tally.vertices = vertices;
        tally.faces = faces;
        tally.threads = rankTally.threads;
        tally.threads.ran = int(ranks.minimum(std::int64_t(tally.threads.ran)));
        times.extract = ranks.maximum(secondsSince(walk));
        const std::int64_t windowsWalked = ranks.sum(std::int64_t(windows.size()));
        const double peak = ranks.maximum(peakResidentBytes());
        const double mapped = ranks.maximum(residentFileBytes());
        const double init = ranks.maximum(ranks.initSeconds());
        if (ranks.rank() == 0) {
            StatsReport report = streamedReport(request, source, tally, all, sums);
            report.ranks = ranks.size();
            if (windowsWalked > ranks.size()) {
                report.windows = windowsWalked;
            }
            report.threadsPerRank = tally.threads.ran;
            report.memoryBudget = budget;
            report.times = times;
            report.memory = MemoryUse{peak, mapped};
            std::string text = formatReport(report);
            // The slowest rank's MPI_Init_thread, after the phases: the ranks' start-up,
            // which no phase counts.
            std::string row = "time mpi init";
            row.resize(22, ' ');
            const std::size_t at = text.find("memory peak");
            text.insert(at == std::string::npos ? text.size() : at,
                        row + printed("%.3f s", init) + "\n");
            together(ranks, [&] {
                table->write([&](std::FILE* out) { return std::fputs(text.c_str(), out) >= 0; });
            });
        } else {
            together(ranks, [] {});
        }
        return;
    }
    // The rank's blocks, formatted as they are written: never held as bytes. Their
    // lengths come first (binary: from the counts; text: formatted once to count).
    std::vector<FileSection> vertexBlocks;
    std::vector<FileSection> faceBlocks;
    const std::function<std::uint32_t(std::uint32_t)> asNumbered;
    std::size_t corner = 0;
    for (const LatticeRange& w : windows) {
        for (const IndexedMesh& m : w.parts) {
            vertexBlocks.push_back(vertexBlock(shape, m.vertices.data(),
                                               request.normals ? m.normals.data() : nullptr,
                                               m.vertices.size()));
            faceBlocks.push_back(faceBlock(shape, m.faces.data(),
                                           corners.empty() ? nullptr : corners.data() + corner,
                                           m.faces.size(), asNumbered));
            corner += 3 * m.faces.size();
        }
    }
    std::int64_t vertexBytes = 0;
    std::int64_t faceBytes = 0;
    together(ranks, [&] {
        vertexBytes = blockBytes(shape, vertexBlocks);
        faceBytes = blockBytes(shape, faceBlocks);
    });
    const std::string head = meshFileHead(shape, vertices, faces);
    const std::string tail = meshFileTail(shape, vertices, faces);
    const std::int64_t vertexAt = ranks.exclusiveSum(vertexBytes);
    const std::int64_t vertexTotal = ranks.sum(vertexBytes);
    const std::int64_t faceAt = ranks.exclusiveSum(faceBytes);
    const std::int64_t faceTotal = ranks.sum(faceBytes);
    const std::int64_t body = std::int64_t(head.size());
    // The file's blocks allocated first, by rank 0, before any rank writes: the
    // kernel's buffered writes into allocated blocks are several times faster than
    // those that allocate as they go (a failure to allocate only loses the speed).
    together(ranks, [&] {
        if (ranks.rank() == 0) {
            const int fd = ::open(output->temporaryPath().c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)posix_fallocate(fd, 0, off_t(body + vertexTotal + faceTotal + tail.size()));
                ::close(fd);
            }
        }
    });
    // Rank 0 writes the head and the tail; every rank its vertices and faces, formatted
    // on its threads while the calling thread writes them. A write that fails is kept
    // by the file, and fails the commit on every rank.
    together(ranks, [&] {
        if (ranks.rank() == 0) {
            output->writeAt(0, head.data(), head.size());
            output->writeAt(std::uint64_t(body + vertexTotal + faceTotal), tail.data(),
                            tail.size());
        }
        const auto writeFrom = [&](std::int64_t at, const std::vector<FileSection>& blocks) {
            writeBlocks(shape, blocks, [&](const char* data, std::size_t bytes) {
                const bool written = output->writeAt(std::uint64_t(at), data, bytes).empty();
                at += std::int64_t(bytes);
                return written;
            });
        };
        writeFrom(body + vertexAt, vertexBlocks);
        writeFrom(body + vertexTotal + faceAt, faceBlocks);
    });
    output->commit();
    if (faces == 0 && !request.quiet && ranks.rank() == 0) {
        warnEmpty(source.isoLevel, false);
    }
}

} // namespace
