#!/usr/bin/env bash
# The fuzz targets built as CI builds them, each run for a short fixed time
# from its committed seeds: `.ci/fuzz.sh [seconds]`, from any folder. The
# default, 18 s, keeps eight targets near the 140 s that seven took at 20.
# What a run finds stays in build-fuzz/corpus for the next one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-18}

# The longest input each target's shape can use: its header bytes, then a
# 64 KiB input, or a stream that fills 64 KiB of output with literals
# (65535 bytes and 525 control bytes). The reference encoder's inputs are
# cut to 4 KiB; the stream encoder's come from tokens and noise, so 16 KiB
# of them already hold several histories of literals.
declare -A max_len=(
  [decode_fuzzer]=$((3 + 65535 + 525))
  [roundtrip_fuzzer]=$((1 + 65536))
  [reference_fuzzer]=$((1 + 4096))
  [stream_fuzzer]=$((11 + 16384))
  [c_decompress_fuzzer]=$((1 + 5 + 65535 + 525))
  [parallel_fuzzer]=$((5 + 65536))
  [stream_decode_fuzzer]=$((12 + 65535 + 525))
  [c_stream_fuzzer]=$((9 + 65535 + 525))
)

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKORVEX_BUILD_FUZZ=ON -DKORVEX_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$(nproc)"
for target in decode_fuzzer roundtrip_fuzzer reference_fuzzer stream_fuzzer c_decompress_fuzzer \
              parallel_fuzzer stream_decode_fuzzer c_stream_fuzzer; do
  # New inputs go to a scratch folder; the committed seeds stay as they are.
  mkdir -p "build-fuzz/corpus/$target"
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/" "build-fuzz/corpus/$target" "fuzz/corpus/$target"
done
