#!/usr/bin/env bash
# High-strength (re-encode) throughput of sorbin against a bare ffmpeg doing the same work:
# H.264 and MPEG audio layer II at the same size, bitrates and sample rate.
#
#   bench/sorbin_frame_bench.sh [build dir] [runs, default 3]
#
# Clips (made by ffmpeg once, H.264 High with B-frames and AAC, as phones and recorders write
# them): 60 s at 1280x720 and 30 s at 1920x1080, 25 fps; with FRAME_BENCH_4K=1 also 30 s at
# 3840x2160. Prints, per clip, the best time of each and the ratio sorbin/ffmpeg (target: within
# 1.3). sorbin's time runs from its pipe connection to its last message (its fixed start-up and
# exit pauses are left out) and includes the normalising step.
set -euo pipefail
BUILD=${1:-build}
RUNS=${2:-3}
SORBIN="$BUILD/bin/sorbin"
SERVE="$BUILD/bench/sorbin_pipeserve"
[ -x "$SORBIN" ] && [ -x "$SERVE" ] || { echo "build sorbin and sorbin_pipeserve in $BUILD first" >&2; exit 2; }
command -v ffmpeg > /dev/null || { echo "ffmpeg is needed" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sorbin-frame-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_RUNTIME_DIR="$WORK/run" XDG_DATA_HOME="$WORK/data"
mkdir -p "$XDG_RUNTIME_DIR" "$WORK/v" && chmod 700 "$XDG_RUNTIME_DIR"
KEY=0123456789ABCDEF0123456789ABCDEF
VB=1500
AB=128

ms() { date +%s%3N; }
best() { sort -n | head -1; }

make_clip() { # <name> <size> <seconds>
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$2:rate=25:duration=$3" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$3" \
    -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p -b:v 8M -c:a aac -ac 2 "$WORK/v/$1.mp4"
}

run_sorbin() { # <name> -> work ms
  local task pipe line
  task=$(printf '{"course_id":"1","encrypt_type":8,"file_name":"%s.mp4","file_path":"%s/v/","format":"samplerate=48000,vb=%s,ab=%s","randEnc":0,"save_path":"%s/v/","total_time":0,"video_height":0,"video_key":"1_1_1_%s.vep","video_width":0}' \
    "$1" "$WORK" "$VB" "$AB" "$WORK" "$1")
  pipe="\\\\.\\pipe\\$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  line=$("$SERVE" "$pipe" "$SORBIN" "$task" "$KEY" "$pipe")
  case "$line" in *exit=0*) ;; *) echo "sorbin failed on $1: $line" >&2; exit 1;; esac
  rm -f "$WORK/v/1_1_1_$1.vep"
  sed -n 's/.*work_ms=\([0-9]*\).*/\1/p' <<<"$line"
}

run_ffmpeg() { # <name> -> ms
  local t0 t1
  t0=$(ms)
  ffmpeg -nostdin -v error -y -i "$WORK/v/$1.mp4" -c:v libx264 -b:v "${VB}k" -c:a mp2 -b:a "${AB}k" -ar 48000 "$WORK/bare.mp4"
  t1=$(ms)
  rm -f "$WORK/bare.mp4"
  echo $((t1 - t0))
}

clips=("hd720-60s 1280x720 60" "hd1080-30s 1920x1080 30")
[ "${FRAME_BENCH_4K:-0}" = 1 ] && clips+=("uhd-30s 3840x2160 30")

echo "$RUNS runs each, alternating, best taken; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in "${clips[@]}"; do
  read -r name size seconds <<<"$c"
  make_clip "$name" "$size" "$seconds"
  cat "$WORK/v/$name.mp4" > /dev/null
  s=(); f=()
  for i in $(seq "$RUNS"); do
    s+=("$(run_sorbin "$name")")
    f+=("$(run_ffmpeg "$name")")
  done
  sb=$(printf '%s\n' "${s[@]}" | best)
  fb=$(printf '%s\n' "${f[@]}" | best)
  awk -v n="$name" -v s="$sb" -v f="$fb" 'BEGIN { if (f < 1) f = 1; printf "%-11s sorbin %6d ms  ffmpeg %6d ms  ratio %.2f (target <= 1.30)\n", n, s, f, s / f }'
done
