// The benchmark volumes, written plane by plane.
#include "bench/bench_volumes.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

// One and a half periods along each axis: sin x cos y + sin y cos z + sin z cos x,
// whose level set 0 is the gyroid. The lattice's points at whole multiples of pi lie
// on the surface, so some crossings snap onto them and some triangles collapse.
void gyroidPlane(int points, int k, float* out) {
    const double step = 2.0 * pi * 1.5 / double(points - 1);
    const double z = step * double(k);
    for (int j = 0; j < points; ++j) {
        const double y = step * double(j);
        for (int i = 0; i < points; ++i) {
            const double x = step * double(i);
            const double v =
                std::sin(x) * std::cos(y) + std::sin(y) * std::cos(z) + std::sin(z) * std::cos(x);
            out[std::size_t(j) * std::size_t(points) + std::size_t(i)] = float(v);
        }
    }
}

// The distance from the middle of the volume less 0.4 of its side.
void spherePlane(int points, int k, float* out) {
    const double middle = double(points - 1) / 2.0;
    const double radius = 0.4 * double(points - 1);
    const double z = double(k) - middle;
    for (int j = 0; j < points; ++j) {
        const double y = double(j) - middle;
        for (int i = 0; i < points; ++i) {
            const double x = double(i) - middle;
            out[std::size_t(j) * std::size_t(points) + std::size_t(i)] =
                float(std::sqrt((x * x + y * y) + z * z) - radius);
        }
    }
}

} // namespace

bool hostIsLittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

bool benchSurfaceNamed(const std::string& name, BenchSurface& surface) {
    if (name == "gyroid") {
        surface = BenchSurface::Gyroid;
    } else if (name == "sphere") {
        surface = BenchSurface::Sphere;
    } else {
        return false;
    }
    return true;
}

std::string writeBenchVolume(BenchSurface surface, int points, const std::string& path) {
    if (points < 2) {
        return "a volume needs at least 2 points per axis";
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return "cannot write " + path;
    }
    const std::string n = std::to_string(points);
    const std::string header = "NRRD0004\ntype: float\ndimension: 3\nsizes: " + n + " " + n + " " +
                               n + "\nendian: " + (hostIsLittleEndian() ? "little" : "big") +
                               "\nencoding: raw\n\n";
    bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    const std::size_t plane = std::size_t(points) * std::size_t(points);
    std::vector<float> values(plane);
    for (int k = 0; k < points && written; ++k) {
        if (surface == BenchSurface::Gyroid) {
            gyroidPlane(points, k, values.data());
        } else {
            spherePlane(points, k, values.data());
        }
        written = std::fwrite(values.data(), sizeof(float), plane, file) == plane;
    }
    if (std::fclose(file) != 0 || !written) {
        std::remove(path.c_str());
        return "cannot write " + path;
    }
    return "";
}
