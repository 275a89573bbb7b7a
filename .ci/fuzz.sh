#!/usr/bin/env bash
# The fuzz targets built as CI builds them, each run for a short fixed time
# from its committed seeds: `.ci/fuzz.sh [seconds]`, from any folder. The
# default, 18 s, keeps eight targets near the 140 s that seven took at 20.
# What a run finds stays in build-fuzz/corpus for the next one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-18}
jobs=${KORVEX_CI_JOBS:-$(nproc)}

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

# The targets are the fuzz/*_fuzzer.cpp files, as fuzz/CMakeLists.txt builds them.
targets=()
for source in fuzz/*_fuzzer.cpp; do
  target=$(basename "$source" .cpp)
  [ -n "${max_len[$target]-}" ] || { echo "no max_len for $target in $0"; exit 1; }
  targets+=("$target")
done
[ ${#targets[@]} -eq ${#max_len[@]} ] || { echo "$0 gives a max_len for a target that is gone"; exit 1; }

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKORVEX_BUILD_FUZZ=ON -DKORVEX_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$jobs"
for target in "${targets[@]}"; do
  # New inputs go to a scratch folder; the committed seeds stay as they are.
  mkdir -p "build-fuzz/corpus/$target"
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/" "build-fuzz/corpus/$target" "fuzz/corpus/$target"
done
