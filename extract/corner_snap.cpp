// The crossings that snap onto a lattice point, grouped into caps on the surface of the
// eight cells around it, and the vertices they make there.
#include "extract/corner_snap.h"

#include "field/grid.h"
#include "mc/cube_tables.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>

namespace {

constexpr int centre = 13;
// A crossing is named by its edge in the 3 x 3 x 3 points: the edge's first point
// (its lower end along the axis) times 3, plus the axis.
constexpr int crossings = 27 * 3;
constexpr std::int8_t none = -1;
// Marks a crossing that is not in a fan at all.
constexpr std::int8_t absent = -2;

constexpr int pointAt(int a, int b, int c) {
    return (c * 3 + b) * 3 + a;
}

// Each table edge as the corner it starts from (its lower end) and its axis.
struct TableEdges {
    int low[12] = {};
    int axis[12] = {};
};
TableEdges tableEdges() {
    TableEdges t;
    const auto& side = cornerSides.side;
    for (int e = 0; e < 12; ++e) {
        int a = edgeCorners[e][0];
        int b = edgeCorners[e][1];
        int axis = 0;
        while (side[a][axis] == side[b][axis]) {
            ++axis;
        }
        t.low[e] = side[a][axis] < side[b][axis] ? a : b;
        t.axis[e] = axis;
    }
    return t;
}

// Made once at start-up: the table's edges are not constants here.
const TableEdges edges = tableEdges();

using Face = std::array<std::int8_t, 3>;

// The surface of the eight cells: at most five triangles a cell, as crossing names.
struct Surface {
    Face face[40];
    int faces = 0;
};

Surface surfaceAround(const std::uint8_t (&point)[27]) {
    Surface s;
    const auto& side = cornerSides.side;
    for (int cell = 0; cell < 8; ++cell) {
        const int ca = cell & 1;
        const int cb = (cell >> 1) & 1;
        const int cc = cell >> 2;
        int index = 0;
        bool skipped = false;
        for (int n = 0; n < 8; ++n) {
            const std::uint8_t c =
                point[pointAt(ca + side[n][0], cb + side[n][1], cc + side[n][2])];
            skipped = skipped || (c & pointClass::notFinite) != 0;
            index |= (c & pointClass::inside) << n;
        }
        if (skipped) {
            continue;
        }
        const std::int32_t* row = triangleTable[index];
        for (int t = 0; row[t] != -1; t += 3) {
            Face& f = s.face[s.faces++];
            for (int k = 0; k < 3; ++k) {
                const int e = row[t + k];
                const int low = edges.low[e];
                f[std::size_t(k)] = std::int8_t(
                    pointAt(ca + side[low][0], cb + side[low][1], cc + side[low][2]) * 3 +
                    edges.axis[e]);
            }
        }
    }
    return s;
}

// The point a crossing snaps onto, or none: the first end when it is near, else the
// second when it is.
std::int8_t snapTarget(const std::uint8_t (&point)[27], int crossing) {
    const int first = crossing / 3;
    const int axis = crossing % 3;
    const int step[3] = {1, 3, 9};
    if ((point[first] & pointClass::near) != 0) {
        return std::int8_t(first);
    }
    const int second = first + step[axis];
    return (point[second] & pointClass::near) != 0 ? std::int8_t(second) : none;
}

// The edge bit, at the centre, of a crossing that snaps onto it.
std::uint8_t centreBit(int crossing) {
    const int axis = crossing % 3;
    return std::uint8_t(edgeBit(axis, crossing / 3 == centre));
}

// Whether contracting the cap (the crossings marked in `inCap`) into one vertex keeps
// the surface a manifold, the pairs with other corners' caps included (see the header).
bool capContracts(const Surface& s, const bool (&inCap)[crossings],
                  const std::int8_t (&target)[crossings]) {
    // The fan round the cap: for each face with one crossing c of the cap, turned to
    // (c, p, q), the step p -> q.
    std::int8_t next[crossings];
    std::int8_t previous[crossings];
    std::fill(std::begin(next), std::end(next), none);
    std::fill(std::begin(previous), std::end(previous), none);
    // For every crossing x outside the cap, of its own fan only the steps into and out
    // of the cap's crossings: whether x meets the cap, and each cap crossing's
    // predecessor round x (or none, where x's fan is open).
    bool meets[crossings] = {};
    std::int8_t into[crossings][crossings];
    for (int f = 0; f < s.faces; ++f) {
        const Face& face = s.face[f];
        int in = 0;
        int at = 0;
        for (int k = 0; k < 3; ++k) {
            if (inCap[face[std::size_t(k)]]) {
                ++in;
                at = k;
            }
        }
        if (in == 0) {
            continue;
        }
        if (in == 1) {
            const std::int8_t p = face[std::size_t((at + 1) % 3)];
            const std::int8_t q = face[std::size_t((at + 2) % 3)];
            if (next[p] != none || previous[q] != none) {
                return false;
            }
            next[p] = q;
            previous[q] = p;
        }
        for (int k = 0; k < 3; ++k) {
            const std::int8_t x = face[std::size_t(k)];
            if (inCap[x]) {
                continue;
            }
            if (!meets[x]) {
                meets[x] = true;
                std::fill(std::begin(into[x]), std::end(into[x]), absent);
            }
            const std::int8_t p = face[std::size_t((k + 1) % 3)];
            const std::int8_t q = face[std::size_t((k + 2) % 3)];
            if (inCap[p] && into[x][p] == absent) {
                into[x][p] = none;
            }
            if (inCap[q]) {
                into[x][q] = p;
            }
        }
    }
    // The cap meets every other crossing's fan in one run: one of its crossings there
    // whose predecessor is not in the cap.
    std::int8_t members[6];
    int size = 0;
    for (int c = 0; c < crossings && size < 6; ++c) {
        if (inCap[c]) {
            members[size++] = std::int8_t(c);
        }
    }
    for (int x = 0; x < crossings; ++x) {
        if (!meets[x]) {
            continue;
        }
        int runs = 0;
        for (int k = 0; k < size; ++k) {
            const std::int8_t before = into[x][members[k]];
            runs += before != absent && (before == none || !inCap[before]) ? 1 : 0;
        }
        if (runs > 1) {
            return false;
        }
    }
    // The fan round the cap is one cycle or one path: at most one start, and a walk
    // from it (or from any crossing of a cycle) that meets every crossing of the fan.
    int fan = 0;
    std::int8_t start = none;
    std::int8_t any = none;
    for (int c = 0; c < crossings; ++c) {
        if (next[c] == none && previous[c] == none) {
            continue;
        }
        ++fan;
        any = std::int8_t(c);
        if (previous[c] == none) {
            if (start != none) {
                return false;
            }
            start = std::int8_t(c);
        }
    }
    if (fan == 0) {
        // Every face at the cap holds two of its crossings: that whole piece of
        // surface vanishes into the point.
        return true;
    }
    const bool cycle = start == none;
    std::int8_t order[crossings];
    int length = 0;
    const std::int8_t first = cycle ? any : start;
    std::int8_t at = first;
    do {
        order[length++] = at;
        at = next[at];
    } while (at != none && at != first && length < fan);
    if (length != fan || (cycle && at != first)) {
        return false;
    }
    // The crossings of the fan that snap onto any one other corner: a single run of
    // it, and not the whole fan.
    for (int i = 0; i < length; ++i) {
        const std::int8_t t = target[order[i]];
        if (t == none) {
            continue;
        }
        int count = 0;
        for (int j = 0; j < length; ++j) {
            count += target[order[j]] == t ? 1 : 0;
        }
        if (count == length) {
            return false;
        }
        const bool startsHere =
            i > 0 ? target[order[i - 1]] != t : !(cycle && target[order[length - 1]] == t);
        if (!startsHere) {
            continue;
        }
        // No other run of t may start after this one.
        for (int j = i + 1; j < length; ++j) {
            if (target[order[j]] == t && target[order[j - 1]] != t) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

CornerSnap snapOntoCorner(const std::uint8_t (&point)[27]) {
    assert((point[centre] & pointClass::near) != 0);
    const Surface s = surfaceAround(point);
    std::int8_t target[crossings];
    std::fill(std::begin(target), std::end(target), none);
    // The crossings of the surface that snap onto the centre.
    CornerSnap result;
    for (int f = 0; f < s.faces; ++f) {
        for (const std::int8_t c : s.face[f]) {
            if (target[c] == none) {
                target[c] = snapTarget(point, c);
                if (target[c] == centre) {
                    result.snapped = std::uint8_t(result.snapped | centreBit(c));
                }
            }
        }
    }
    // Those crossings in bit order: the edges towards -axis start one step before
    // the centre.
    std::int8_t onCentre[6];
    int bitNumber[6];
    int snapped = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const int step[3] = {1, 3, 9};
        if ((result.snapped & edgeBit(axis, false)) != 0) {
            bitNumber[snapped] = 2 * axis;
            onCentre[snapped++] = std::int8_t((centre - step[axis]) * 3 + axis);
        }
        if ((result.snapped & edgeBit(axis, true)) != 0) {
            bitNumber[snapped] = 2 * axis + 1;
            onCentre[snapped++] = std::int8_t(centre * 3 + axis);
        }
    }
    // Each crossing its own vertex to start with; a cap that contracts soundly then
    // becomes one.
    int vertexOf[6] = {0, 1, 2, 3, 4, 5};
    if (snapped > 1) {
        // Caps: the crossings joined by an edge of a face, each named by its first.
        int cap[6] = {0, 1, 2, 3, 4, 5};
        auto slot = [&](std::int8_t c) {
            for (int k = 0; k < snapped; ++k) {
                if (onCentre[k] == c) {
                    return k;
                }
            }
            return -1;
        };
        auto root = [&](int k) {
            while (cap[k] != k) {
                k = cap[k];
            }
            return k;
        };
        for (int f = 0; f < s.faces; ++f) {
            for (int k = 0; k < 3; ++k) {
                const int a = slot(s.face[f][std::size_t(k)]);
                const int b = slot(s.face[f][std::size_t((k + 1) % 3)]);
                if (a >= 0 && b >= 0) {
                    const int ra = root(a);
                    const int rb = root(b);
                    cap[std::max(ra, rb)] = std::min(ra, rb);
                }
            }
        }
        for (int r = 0; r < snapped; ++r) {
            if (root(r) != r) {
                continue;
            }
            bool inCap[crossings] = {};
            int size = 0;
            for (int k = 0; k < snapped; ++k) {
                if (root(k) == r) {
                    inCap[onCentre[k]] = true;
                    ++size;
                }
            }
            if (size > 1 && capContracts(s, inCap, target)) {
                for (int k = 0; k < snapped; ++k) {
                    vertexOf[k] = root(k) == r ? r : vertexOf[k];
                }
            }
        }
    }
    // The vertices numbered in the order of their first crossing.
    int number[6] = {-1, -1, -1, -1, -1, -1};
    for (int k = 0; k < snapped; ++k) {
        if (number[vertexOf[k]] < 0) {
            number[vertexOf[k]] = result.vertices++;
        }
        result.vertexOf[bitNumber[k]] = std::uint8_t(number[vertexOf[k]]);
    }
    return result;
}
