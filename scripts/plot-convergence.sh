#!/usr/bin/env bash
# Measures how the mesh tool's sphere and torus converge on the exact surfaces as
# the cell shrinks, in the default mode and with --watertight, and plots the area
# and volume errors against the cell size (gnuplot, Debian's gnuplot-nox).
#   scripts/plot-convergence.sh   builds build/release, writes docs/convergence.dat,
#                                 docs/convergence.png and prints the README table
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh docs
if ! command -v gnuplot >/dev/null; then
    echo "plot-convergence.sh: gnuplot is not installed (Debian package gnuplot-nox)" >&2
    exit 1
fi
build=build/release
configure "$build" -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF -DMC_BUILD_BENCH=OFF
cmake --build "$build" --target marching-cubes-mesh
tool=$build/tools/marching-cubes-mesh

cells=(0.05 0.04 0.03 0.025 0.02 0.015 0.0125 0.01 0.0075 0.00625 0.005 0.0045)
data=docs/convergence.dat
{
    echo "# surface mode cell triangles closed euler area_error volume_error"
    for surface in sphere torus; do
        for mode in default watertight; do
            for cell in "${cells[@]}"; do
                flags=(--cell "$cell" --stats)
                [[ $mode == watertight ]] && flags+=(--watertight)
                "$tool" "$surface" "${flags[@]}" | awk -v s="$surface" -v m="$mode" -v c="$cell" '
                    /^triangles /            { t = $2 }
                    /^closed /               { closed = $2 }
                    /^Euler characteristic / { e = $3 }
                    /^area error /           { a = $3 }
                    /^volume error /         { v = $3 }
                    END { print s, m, c, t, closed, e, a, v }'
            done
            printf '\n\n'
        done
    done
} >"$data"

# One panel per figure, both on logarithmic axes: the magnitude of the relative
# error (every mesh falls short of the surface, so every error is negative).
gnuplot <<'PLOT'
set terminal pngcairo size 1100,460 font "DejaVu Sans,10"
set output "docs/convergence.png"
set multiplot layout 1,2 title "marching-cubes-mesh: relative error against the exact surface"
set logscale xy
set format y "10^{%L}"
set xlabel "cell size"
set grid
set key bottom right
set xrange [0.004:0.06]
set xtics ("0.005" 0.005, "0.01" 0.01, "0.02" 0.02, "0.03" 0.03, "0.05" 0.05)
do for [figure in "area volume"] {
    column = figure eq "area" ? 7 : 8
    set title "|" . figure . " error|"
    plot "docs/convergence.dat" index 0 using 3:(abs(column(column))) with linespoints pt 7 lc rgb "#1f77b4" title "sphere, default", \
         "" index 1 using 3:(abs(column(column))) with linespoints pt 6 dt 2 lc rgb "#1f77b4" title "sphere, --watertight", \
         "" index 2 using 3:(abs(column(column))) with linespoints pt 5 lc rgb "#d62728" title "torus, default", \
         "" index 3 using 3:(abs(column(column))) with linespoints pt 4 dt 2 lc rgb "#d62728" title "torus, --watertight", \
         0.7 * x**2 with lines dt 3 lc rgb "gray" title "h^2 (for slope)"
}
unset multiplot
PLOT
echo "docs/convergence.png" >&2

# The README's table: each cell size with both modes side by side.
awk '
    NF == 8 && $1 != "#" { key = $1 " " $3; row[key, $2] = $4 " | " $5 " | " $6 " | " $7 " | " $8
                           if (!(key in seen)) { seen[key] = 1; order[n++] = key } }
    END {
        print "| surface | cell | default: triangles | closed | Euler | area error | volume error | --watertight: triangles | closed | Euler | area error | volume error |"
        print "|---|---|---|---|---|---|---|---|---|---|---|---|"
        for (i = 0; i < n; i++) {
            split(order[i], k, " ")
            print "| " k[1] " | " k[2] " | " row[order[i], "default"] " | " row[order[i], "watertight"] " |"
        }
    }' "$data"
