#!/usr/bin/env bash
# Runs the codec benchmark and ffmpeg on the same pictures and prints CPU
# milliseconds per 1080p frame side by side:
#   host:   capture + BGRA→NV12 + libx264 of moving pictures on a private Xvfb
#           vs  ffmpeg -f x11grab … -c:v libx264 -pix_fmt nv12 on that display
#   encode: our BGRA→NV12 + libx264  vs  ffmpeg rawvideo bgra → nv12 → libx264
#   decode: our H.264 → RGBA         vs  ffmpeg h264 → rgba
# CPU time is the whole process's (codec worker threads included).
# Usage: scripts/bench-pipeline.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bench/bench_hwvideo_codec"
[ -x "$bench" ] || { echo "no $bench; build it first" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=""
player_pid=""
# Stops what this script started; runs to the end whatever each step returns.
cleanup() {
  set +e
  for pid in $player_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

x264_args=(-c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt nv12 -b:v 6M -threads 4)

# "cpu_ms wall_ms frames" per frame from an ffmpeg -benchmark log.
ffmpeg_per_frame() {
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read()
u, s, r = re.findall(r"bench: utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s", text)[-1]
frames = int(re.findall(r"frame=\s*(\d+)", text)[-1])
print(f"{(float(u) + float(s)) * 1000 / frames:.2f} {float(r) * 1000 / frames:.2f} {frames}")
PY
}

# Codec and conversions on files of pictures.
env -u DISPLAY VESK_BENCH_DUMP_DIR="$work" "$bench" --benchmark_filter='-BM_HostPipeline' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null 2>"$work/bench.log"
ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt bgra -video_size 1920x1080 -framerate 15 \
  -stream_loop 11 -i "$work/frames.bgra" "${x264_args[@]}" -f null - 2>"$work/ffmpeg-encode.log"
ffmpeg -hide_banner -nostdin -benchmark -stream_loop 3 -f h264 -i "$work/stream.h264" \
  -pix_fmt rgba -f null - 2>"$work/ffmpeg-decode.log"

# The host pipeline on a private Xvfb showing moving pictures at 15 fps.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
DISPLAY=$display ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi \
  -i testsrc2=size=1920x1080:rate=15 -pix_fmt yuv420p -f sdl2 -window_x 0 -window_y 0 \
  -window_borderless 1 vesk-bench 2>"$work/player.log" &
player_pid=$!
sleep 2
DISPLAY=$display "$bench" --benchmark_filter='BM_HostPipeline' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/host.json" \
  --benchmark_out_format=json >/dev/null 2>>"$work/bench.log"
ffmpeg -hide_banner -nostdin -benchmark -f x11grab -video_size 1920x1080 -framerate 15 -i "$display" \
  -t 6 "${x264_args[@]}" -f null - 2>"$work/ffmpeg-x11grab.log"

python3 - "$work/ours.json" "$work/host.json" "$(ffmpeg_per_frame "$work/ffmpeg-x11grab.log")" \
  "$(ffmpeg_per_frame "$work/ffmpeg-encode.log")" "$(ffmpeg_per_frame "$work/ffmpeg-decode.log")" <<'PY'
import json, sys
runs = {}
for path in sys.argv[1:3]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            runs[b["run_name"]] = b
def ours(name):
    b = next((v for k, v in runs.items() if k.startswith(name)), None)
    return (b["cpu_time"], b["real_time"]) if b else (float("nan"), float("nan"))
host, enc, dec = ([float(x) for x in a.split()][:2] for a in sys.argv[3:6])
print("per 1080p frame, ms                   CPU     wall")
for label, (cpu, wall) in [("ours   capture+convert+encode", ours("BM_HostPipeline")),
                           ("ffmpeg x11grab+sws+x264", host),
                           ("ours   convert+encode", ours("BM_Encode1080p")),
                           ("ffmpeg sws+x264 (raw file)", enc),
                           ("ours   decode+convert", ours("BM_DecodeToRgba1080p")),
                           ("ffmpeg decode to rgba", dec)]:
    print(f"{label:34s} {cpu:7.2f} {wall:7.2f}")
print()
print("colour conversions, 1080p, ms (median CPU)")
for name, b in sorted(runs.items()):
    if "Nv12" in name or "Libyuv" in name:
        print(f"{name:34s} {b['cpu_time']:7.3f} {b.get('label', '')}")
PY
