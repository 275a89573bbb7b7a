#!/usr/bin/env bash
# The Debian packages of a build, as a user meets them: installed with
# dpkg -i, used (the C example against the installed library, through
# pkg-config and through CMake; the tool; its completion; the Python module
# with the distribution's interpreter), removed with dpkg -r, and then no
# trace of them: not in dpkg's list, not even as configuration files left
# for a purge ("rc"), and none of their files on disk.
# As root, on a machine that has none of them installed.
#   .ci/packages.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
mapfile -t debs < <(printf '%s\n' "$build"/*.deb)
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
echo "packages: ${names[*]}"

fail() { echo "packages: $*"; exit 1; }
# dpkg's state of a package in two letters: "ii" installed, "rc" removed
# with configuration left, nothing (or "un") when dpkg keeps no record.
state() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' ' || true; }

for name in "${names[@]}"; do
  case $(state "$name") in "" | un) ;; *) fail "$name is installed already" ;; esac
done

# A maintainer script would keep its package in dpkg's list after removal;
# the library's ldconfig trigger is all the packages need.
for deb in "${debs[@]}"; do
  extra=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -Ev '^(control|md5sums|shlibs|triggers|)$' || true)
  [ -z "$extra" ] || fail "$deb has control files $extra"
done

# Every file the packages hold, to look for after the removal.
files=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$files" "$work"' EXIT
for deb in "${debs[@]}"; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' >>"$files"
done

echo "== dpkg -i"
dpkg -i "${debs[@]}"
for name in "${names[@]}"; do [ "$(state "$name")" = ii ] || fail "$name is $(state "$name") after dpkg -i"; done
ldconfig -p | grep -q 'libkorvex\.so\.0 ' || fail "the dynamic linker's cache has no libkorvex.so.0"

echo "== the installed packages in use"
strict=(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Werror)
# shellcheck disable=SC2046  # the flags are meant to split
cc -std=c99 "${strict[@]}" examples/roundtrip.c $(pkg-config --cflags --libs korvex) -o "$work/roundtrip_c"
"$work/roundtrip_c" README.md
ldd "$work/roundtrip_c" | grep -Eq 'libkorvex\.so\.0 => (/usr)?/lib/' || fail "the example does not load the installed library"
cmake -S examples/c-only -B "$work/cmake" -DCMAKE_C_FLAGS="${strict[*]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/roundtrip_c_only" README.md

[ "$(command -v korvex)" = /usr/bin/korvex ] || fail "korvex on PATH is $(command -v korvex)"
# korvex ends with status 1 on success.
s=0; korvex -c README.md "$work/README.md.kvx" || s=$?; [ "$s" -eq 1 ] || fail "korvex -c ended with $s"
s=0; korvex -d "$work/README.md.kvx" "$work/README.out" || s=$?; [ "$s" -eq 1 ] || fail "korvex -d ended with $s"
cmp README.md "$work/README.out"
bash tests/completion_test.sh /usr/share/bash-completion/completions/korvex

# From another folder, so that nothing of the source tree is imported.
(cd "$work" && /usr/bin/python3 -P -c '
import korvex
assert korvex.__file__.startswith("/usr/lib/python3/dist-packages/"), korvex.__file__
data = open("README.out", "rb").read()
assert korvex.compress(data) == open("README.md.kvx", "rb").read()
assert korvex.decompress(korvex.compress(data, 2)) == data
print("python3: korvex", korvex.__version__, "from", korvex.__file__)
')

echo "== dpkg -r"
dpkg -r "${names[@]}"
for name in "${names[@]}"; do
  case $(state "$name") in "" | un) ;; *) fail "$name is left as $(state "$name") after dpkg -r" ;; esac
done
left=$(dpkg -l "${names[@]}" 2>/dev/null | grep -E '^[a-z]{2} ' | grep -v '^un' || true)
[ -z "$left" ] || fail "dpkg -l still lists: $left"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after dpkg -r"; fi
done <"$files"
if ldconfig -p | grep -q libkorvex; then fail "the dynamic linker's cache still has libkorvex"; fi
echo "packages: installed, used and removed without a trace"
