#!/usr/bin/env bash
# Times `korvex -c` through the command line against `lz4 -1` and `zstd -1`
# on a file of about 1 GB: the corpus, then files of this machine. korvex
# runs with its default threads and on eight CPUs (taskset -c 0-7). Rounds
# visit every command once each, in turns, so that all meet the machine at
# about the same speed; a figure is the median over the rounds.
#
# Usage: bench/command_line.sh [--corpus DIR] KORVEX [ROUNDS, default 3] [SIZE_MB, default 1024]
# The corpus defaults to the sample files of KORVEX's build folder; published
# figures come from the project's real corpus, given with --corpus.
set -eu
corpus=
if [ "${1:-}" = --corpus ]; then
  corpus=$2
  shift 2
fi
korvex=$(realpath "$1")
rounds=${2:-3}
size_mb=${3:-1024}
corpus=${corpus:-$(dirname "$korvex")/tests/samples}
if ! find "$corpus" -maxdepth 1 -type f -size +0 2>/dev/null | grep -q .; then
  echo "command_line.sh: no corpus files in $corpus (give --corpus DIR)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input="$work/input"
{
  find "$corpus" -maxdepth 1 -type f -size +0 -print0 | LC_ALL=C sort -z | xargs -0 cat
  for folder in /usr/lib /usr/share /usr/bin /usr/include; do
    find "$folder" -type f -size +0 -readable 2>/dev/null | LC_ALL=C sort | head -n 200000 |
      while read -r f; do cat "$f" 2>/dev/null || true; done | head -c $((size_mb * 1024 * 1024 / 4))
  done
} | head -c $((size_mb * 1024 * 1024)) > "$input"
bytes=$(stat -c %s "$input")
cat "$input" > /dev/null  # in the page cache for every command alike

declare -A commands=(
  [korvex]="$korvex -c $input $work/out.kvx"
  [korvex-2]="$korvex -c2 $input $work/out.kvx"
  [korvex-8cpus]="taskset -c 0-7 $korvex -c $input $work/out.kvx"
  [lz4-1]="lz4 -1 -q -f $input $work/out.lz4"
  [zstd-1]="zstd -1 -q -f $input -o $work/out.zst"
)
names=(korvex korvex-2 korvex-8cpus lz4-1 zstd-1)
declare -A times
for ((r = 0; r < rounds; r++)); do
  for name in "${names[@]}"; do
    start=$(date +%s.%N)
    ${commands[$name]} > /dev/null || true  # korvex ends with status 1 on success
    end=$(date +%s.%N)
    times[$name]+="$(echo "$end - $start" | bc) "
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
echo "### Through the command line ($((bytes / 1000000)) MB, median of $rounds rounds, $(nproc) CPUs)"
echo
echo "Corpus: the $(find "$corpus" -maxdepth 1 -type f -size +0 | wc -l) files of $(basename "$corpus")/, then files of this machine."
echo
echo "| command | seconds | MB/s |"
echo "|---|---:|---:|"
for name in "${names[@]}"; do
  s=$(echo "${times[$name]}" | median)
  echo "| $name | $s | $(echo "$bytes / $s / 1000000" | bc) |"
done
