#!/usr/bin/env bash
# Builds js/korvex.wasm with emscripten from the library's own sources: the
# codec and the C interface, one thread, no JavaScript glue (js/korvex.js
# loads the module itself).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The native library's codec and engine groups of lib/sources.txt: not the
# encoder's threads, which KORVEX_NO_THREADS leaves out of the C interface,
# nor the file calls, which a page has no files for.
mapfile -t sources < <(awk '/^\[/ { group = $0; next }
                            /^[^#]/ && NF && (group == "[codec]" || group == "[engine]")' "$root/lib/sources.txt")

# The warnings the native build turns into errors; a 32-bit size_t finds
# conversions a 64-bit one hides.
flags=(-std=c++20 -O3 -mbulk-memory -msimd128 -DNDEBUG -DKORVEX_NO_THREADS -fno-exceptions -fno-rtti -I"$root" -I"$root/include"
       -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)

exports=(korvex_version_string korvex_error_name korvex_compress_bound korvex_compress
         korvex_uncompressed_size korvex_decompress korvex_check korvex_findings_text
         korvex_cstream_create korvex_cstream_compress korvex_cstream_end korvex_cstream_free
         korvex_dstream_create korvex_dstream_decompress korvex_dstream_end korvex_dstream_free
         malloc realloc free)
list=$(printf '"_%s",' "${exports[@]}")
# A module of its own (no JavaScript runtime): its only imports are the
# notice of memory growth and the exit an abort would call.
em++ --no-entry -sSTANDALONE_WASM -sMALLOC=emmalloc \
     -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB -sEXPORTED_FUNCTIONS="[${list%,}]" \
     "${flags[@]}" "${sources[@]/#/$root/}" -o "$root/js/korvex.wasm"
cp "$root/LICENSE" "$root/js/LICENSE"
echo "js/korvex.wasm: $(stat -c %s "$root/js/korvex.wasm") bytes"
