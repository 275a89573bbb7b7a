#!/usr/bin/env bash
# Drives the bash completion function as bash would on a TAB, in a folder
# of korvex files, other files and folders.
#   completion_test.sh COMPLETION_FILE
set -u
# shellcheck source=/dev/null
source "$1" || exit 1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir sub sub/deeper plain plain.kvx
touch a.kvx b.txt notes sub/c.kvx sub/d.txt plain/e.txt

failures=0
# The command line up to the cursor, one word per argument, the last the
# word being completed; then the words expected, in any order.
expect() {
    local line=$1 expected=$2 got
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _korvex
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    expected=$(printf '%s\n' $expected | sort | xargs)
    if [[ $got != "$expected" ]]; then
        echo "'$line': got '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

all='a.kvx b.txt notes plain plain.kvx sub'
expect 'korvex -'           '-c -c2 -d -h'
expect 'korvex -c'          '-c -c2'
expect 'korvex -d '         'a.kvx plain plain.kvx sub'
expect 'korvex -d a'        'a.kvx'
expect 'korvex -d p'        'plain plain.kvx'
expect 'korvex -d b'        'b.txt'
expect 'korvex -d n'        'notes'
expect 'korvex -d sub/'     'sub/c.kvx sub/deeper'
expect 'korvex -d plain/'   'plain/e.txt'
expect 'korvex -d a.kvx '   "$all"
expect 'korvex a.kvx -d '   "$all"
expect 'korvex -c '         "$all"
expect 'korvex -c2 '        "$all"
expect 'korvex '            "$all"
expect 'korvex -c -d '      'a.kvx plain plain.kvx sub'
expect 'korvex -d -c2 '     "$all"
expect 'korvex -dx '        'a.kvx plain plain.kvx sub'
if [[ $failures -gt 0 ]]; then
    echo "$failures completion cases failed"
    exit 1
fi
echo "completion: all cases passed"
