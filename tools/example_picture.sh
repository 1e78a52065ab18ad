#!/usr/bin/env bash
# Makes docs/vorn_frames.png, the picture of the README's section "The vorn command", the way a
# user would: a recording of a live session on the loopback network (world -> robot moving at
# 10 Hz, robot -> sensor static, robot -> camera sent for 0.2 s and then silent), drawn by
# `vorn frames`.
#
#   tools/example_picture.sh [BUILD_DIR]      # default build/
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
vorn="$(cd "${1:-$repo/build}" && pwd)/tools/vorn"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
export CYCLONEDDS_URI="file://$repo/vorn_dds/config/loopback.xml"
net=(--domain $((10 + $$ % 200)) --prefix "example$$_")

# Stamps on the wall clock, so that delays and ages in the picture are real ones.
now=$(date +%s.%N)
awk -v t0="$now" 'BEGIN { for (k = 0; k < 80; k++) { a = 0.05 * k; h = (a + 1.5707963) / 2;
  printf "%.6f %.6f %.6f 0 0 0 %.9f %.9f\n", t0 + 0.4 + 0.1 * k, 2 * cos(a), 2 * sin(a),
  sin(h), cos(h) } }' > odom.txt
awk -v t0="$now" 'BEGIN { for (k = 0; k < 3; k++) printf "%.6f 0.3 0 0.5 0 0 0 1\n",
  t0 + 0.4 + 0.1 * k }' > camera.txt
"$vorn" import tum odom.txt --parent world --child robot --out odom.db --authority odometry
"$vorn" import tum camera.txt --parent robot --child camera --out camera.db \
  --authority camera_driver

"$vorn" record example.db "${net[@]}" --duration 9.5 &
recorder=$!
"$vorn" static robot sensor 0.1 0 0.2 0 0 0 1 --authority mounts "${net[@]}" --duration 9 &
offer=$!
sleep 0.3
"$vorn" play odom.db "${net[@]}" --wait 0.3 &
"$vorn" play camera.db "${net[@]}" --wait 0.3
wait "$recorder" "$offer"
"$vorn" frames --from example.db --out "$repo/docs/vorn_frames.png"
