#!/usr/bin/env bash
# Runs the codec benchmark and ffmpeg on the same 1080p pictures and prints
# CPU milliseconds per frame side by side:
#   encode: our BGRA→NV12 + libx264  vs  ffmpeg rawvideo bgra → nv12 → libx264
#   decode: our H.264 → RGBA         vs  ffmpeg h264 → rgba
# Usage: scripts/bench-pipeline.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bench/bench_hwvideo_codec"
[ -x "$bench" ] || { echo "no $bench; build it first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

VESK_BENCH_DUMP_DIR=$work "$bench" --benchmark_format=json --benchmark_out="$work/ours.json" \
  --benchmark_out_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  >/dev/null 2>"$work/bench.log"

# ffmpeg -benchmark prints "bench: utime=…s stime=…s rtime=…s"; frames from its stats line.
ffmpeg_ms_per_frame() {
  local log=$1
  python3 - "$log" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read()
bench = re.findall(r"bench: utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s", text)[-1]
frames = int(re.findall(r"frame=\s*(\d+)", text)[-1])
cpu = (float(bench[0]) + float(bench[1])) * 1000 / frames
wall = float(bench[2]) * 1000 / frames
print(f"{cpu:.2f} {wall:.2f} {frames}")
PY
}

ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt bgra -video_size 1920x1080 -framerate 15 \
  -stream_loop 11 -i "$work/frames.bgra" -c:v libx264 -preset ultrafast -tune zerolatency \
  -pix_fmt nv12 -b:v 6M -threads 4 -f null - 2>"$work/ffmpeg-encode.log"
ffmpeg -hide_banner -nostdin -benchmark -stream_loop 3 -f h264 -i "$work/stream.h264" \
  -pix_fmt rgba -f null - 2>"$work/ffmpeg-decode.log"

python3 - "$work/ours.json" "$(ffmpeg_ms_per_frame "$work/ffmpeg-encode.log")" \
  "$(ffmpeg_ms_per_frame "$work/ffmpeg-decode.log")" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def ours(name):
    b = next(v for k, v in runs.items() if k.startswith(name))
    return b["cpu_time"], b["real_time"]
ffe = [float(x) for x in sys.argv[2].split()]
ffd = [float(x) for x in sys.argv[3].split()]
print("per 1080p frame, ms           CPU     wall")
for label, (cpu, wall) in [("ours   encode (conv+x264)", ours("BM_Encode1080p")),
                           ("ffmpeg encode (sws+x264)", ffe[:2]),
                           ("ours   decode (h264+rgba)", ours("BM_DecodeToRgba1080p")),
                           ("ffmpeg decode (h264+rgba)", ffd[:2])]:
    print(f"{label:28s} {cpu:7.2f} {wall:7.2f}")
print()
print("colour conversions, ms (median)")
for name, b in sorted(runs.items()):
    if "Nv12" in name or "Libyuv" in name:
        print(f"{name:40s} {b['cpu_time']:7.3f} {b.get('label', '')}")
PY
