#!/usr/bin/env bash
# What including a header costs at compile time: a translation unit that includes only that
# header, compiled ROUNDS times in alternation with one that includes only <string>, the
# baseline; the table gives the median compiler CPU time (user + system, which a busy machine
# disturbs far less than the wall clock), the cost above the baseline and the ratio to it.
# Exits 1 when the umbrella header <vorn/vorn.h> costs more than LIMIT seconds above <string>.
#
#   bench/compile_cost.sh [build-dir]     # build-dir holds the generated export headers
#   ROUNDS=9 CXX=clang++ bench/compile_cost.sh build
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cxx="${CXX:-c++}"
rounds="${ROUNDS:-5}"
limit="${LIMIT:-1.0}"

if [ ! -f "$build/vorn/include/vorn/vorn_export.h" ]; then
  echo "compile_cost: no configured build in $build (run 'make' or 'make bench' first)" >&2
  exit 2
fi

includes=(-I"$root/vorn/include" -I"$build/vorn/include" -I"$root/robot_time/include"
          -I"$build/robot_time/include" -I"$root/msgs/include" -I"$root/vorn_geometry_msgs/include"
          -I"$build/vorn_geometry_msgs/include")
headers=("string" "vorn/vorn.h" "vorn_geometry_msgs/buffer.h")

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# seconds(header): the CPU seconds of one compile of a unit including `header`.
seconds() {
  echo "#include <$1>" > "$scratch/unit.cpp"
  local TIMEFORMAT='%3U %3S' times
  times=$( { time "$cxx" -std=c++17 -O2 "${includes[@]}" -c "$scratch/unit.cpp" \
               -o "$scratch/unit.o"; } 2>&1 )
  awk '{ printf "%.3f", $1 + $2 }' <<< "$times"
}

declare -A samples
for ((round = 0; round < rounds; ++round)); do
  for header in "${headers[@]}"; do samples[$header]+="$(seconds "$header") "; done
done

median() { tr ' ' '\n' <<< "$1" | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

baseline=$(median "${samples[string]}")
printf '%-32s %10s %12s %8s\n' "include" "median CPU s" "above base" "ratio"
status=0
for header in "${headers[@]}"; do
  m=$(median "${samples[$header]}")
  above=$(awk -v m="$m" -v b="$baseline" 'BEGIN { printf "%.3f", m - b }')
  ratio=$(awk -v m="$m" -v b="$baseline" 'BEGIN { printf "%.2f", m / b }')
  printf '%-32s %10.3f %12.3f %8.2f\n' "<$header>" "$m" "$above" "$ratio"
  if [ "$header" = "vorn/vorn.h" ] && awk -v a="$above" -v l="$limit" 'BEGIN { exit !(a > l) }'; then
    echo "compile_cost: <vorn/vorn.h> costs ${above} s above <string>, more than ${limit} s" >&2
    status=1
  fi
done
exit $status
