#!/usr/bin/env bash
# completion.sh: checks the bash completion of vantord against a table of command lines.
# Usage: completion.sh COMPLETION_FILE
set -u
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# A file named like an option would show up if "-?" were expanded as a glob.
touch -- -x log.txt logs.old
mkdir devs
touch devs/port1

# shellcheck source=/dev/null
source "$script"

failed=0
# check LINE WANT...: completes the last word of LINE and wants exactly WANT
# (sorted, one word each); a LINE ending in a space completes an empty word.
check() {
    local line=$1
    shift
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _vantord
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line' gave [$got], want [$want]"
        failed=$((failed + 1))
    fi
}

check 'vantord --c' --crc-only
check 'vantord --u' --usage
check 'vantord --' --crc-only --root --read-only --hog --help --usage --version
check 'vantord -' -d -l --crc-only --root --read-only -h --hog '-?' --help --usage -V --version
check 'vantord -d /dev/ttyUSB0 -l lo' log.txt logs.old
check 'vantord -l ' -x devs log.txt logs.old
# The word after -d or -l is a value even when it begins with '-'.
check 'vantord -l -' -x
check 'vantord -d -' -x
# A path that is no known serial device is completed as a file name.
check "vantord -d $work/devs/p" "$work/devs/port1"
check 'vantord -d /dev/ttyUSB0 --crc' --crc-only
# The served tree is a directory, whatever its name looks like.
check 'vantord --root ' devs
check 'vantord --root -' 
check 'vantord --re' --read-only

if ((failed)); then
    echo "$failed completion case(s) failed"
    exit 1
fi
echo "completion: all cases passed"
