#!/usr/bin/env bash
# completion.sh: checks the bash completion of vantord or vantor against a table of command lines.
# Usage: completion.sh COMPLETION_FILE (named after the program it completes)
# The table runs once on its own and, where Debian's bash-completion is
# installed, once more with it, as most users' shells complete.
set -u
library=/usr/share/bash-completion/bash_completion
withlibrary=${2:-}
script=$(realpath "$1")
self=$(realpath "$0")
program=$(basename "$script")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# A file named like an option would show up if "-?" were expanded as a glob.
touch -- -x log.txt logs.old
mkdir devs
touch devs/port1
# Links as vantord -d pty:LINK leaves them (the pty itself need not exist),
# beside one that points elsewhere.
mkdir devs/links
ln -s /dev/pts/7 devs/links/line
ln -s ../../log.txt devs/links/notpty

# shellcheck source=/dev/null
[[ -n $withlibrary ]] && source "$library"
# shellcheck source=/dev/null
source "$script"
# The function the file registers for the program it is named after.
function=$(complete -p "$program" 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
[[ -n $function ]] || { echo "FAIL: $script completes no command $program"; exit 1; }

failed=0
checked=0
# check LINE WANT...: completes the last word of LINE and wants exactly WANT
# (sorted, one word each); a LINE ending in a space completes an empty word.
# Lines for the other program are skipped.
check() {
    local line=$1
    shift
    read -r -a COMP_WORDS <<<"$line"
    [[ ${COMP_WORDS[0]} == "$program" ]] || return 0
    checked=$((checked + 1))
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    local w rest prefix=
    if [[ -n $withlibrary ]]; then
        # Bash splits words at ':' as well, and replaces only what follows
        # the last one in the word being completed.
        local split=()
        for w in "${COMP_WORDS[@]}"; do
            rest=$w
            while [[ $rest == *:* ]]; do
                [[ -n ${rest%%:*} ]] && split+=("${rest%%:*}")
                split+=(:)
                rest=${rest#*:}
            done
            [[ -n $rest || $w == "" ]] && split+=("$rest")
        done
        [[ $w == *:* ]] && prefix=${w%"${w##*:}"}
        COMP_WORDS=("${split[@]}")
    fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "$function"
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    want=$(printf '%s\n' "${@#"$prefix"}" | sort | tr '\n' ' ')
    if [[ $got != "$want" ]]; then
        echo "FAIL${withlibrary:+ (with bash-completion)}: '$line' gave [$got], want [$want]"
        failed=$((failed + 1))
    fi
}

check 'vantord --c' --crc-only
check 'vantord --u' --usage
check 'vantord --' --crc-only --root --read-only --sync= --error-box --status-area --x00 --like-a-drive --desktop --hog --help --usage --version
check 'vantord -' -d -l --crc-only --root --read-only --sync= --error-box --status-area --x00 --like-a-drive --desktop -h --hog '-?' --help --usage -V --version
check 'vantord --sy' --sync=
# The mode of --sync, in one word and as bash splits it at the '='.
check 'vantord --sync=' --sync=close --sync=block
check 'vantord --sync=b' --sync=block
check 'vantord --sync = ' close block
check 'vantord --sync = c' close
check 'vantord --sync=close -' -d -l --crc-only --root --read-only --sync= --error-box --status-area --x00 --like-a-drive --desktop -h --hog '-?' --help --usage -V --version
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
check 'vantord --e' --error-box
check 'vantord --s' --status-area --sync=
check 'vantord --x' --x00
check 'vantord --l' --like-a-drive
check 'vantord --de' --desktop
# The ports the server makes itself.
check 'vantord -d p' pty pty:
check 'vantord -d t' tcp:
check 'vantord -d tcp:'
check "vantord -d pty:$work/devs/p" "pty:$work/devs/port1"

check 'vantor ' cd cmd get ls md put pwd rd rm status
check 'vantor s' status
check 'vantor -' -d --plain --block --wait -v --verbose --help '-?' --version
check 'vantor --p' --plain
# Option values are no command, wherever the options stand.
check 'vantor -d devs/links/line --block 512 ' cd cmd get ls md put pwd rd rm status
check 'vantor --block '
check 'vantor --wait '
check 'vantor --w' --wait
check 'vantor --wait 0.5 -d devs/links/line ' cd cmd get ls md put pwd rd rm status
check 'vantor -d -' -x
check 'vantor -d t' tcp:
check 'vantor -d tcp:12'
# Pty links among the matching files; a path that is no line is a file name.
check 'vantor -d devs/links/' devs/links/line
check 'vantor -d devs/links/n' devs/links/notpty
check "vantor -d $work/devs/p" "$work/devs/port1"
# Options that only one command takes, before or after its arguments.
check 'vantor ls --r' --raw
check 'vantor put log.txt --r' --replace --recursive --rel
check 'vantor put -' -d --plain --block --wait -v --verbose --help '-?' --version -f --replace -r --recursive --rel
# The record length of put --rel is no file.
check 'vantor put --rel '
check 'vantor put --rel 20 lo' log.txt logs.old
check 'vantor get --r'
# Host files: put's FILE and get's FILE, not the names on the server.
check 'vantor -v put -r ' -x devs log.txt logs.old
# Every argument of put may be a local file, and get's last a directory.
check 'vantor put log.txt ' -x devs log.txt logs.old
check 'vantor get a b lo' log.txt logs.old
check 'vantor get h'
check 'vantor --plain get hello lo' log.txt logs.old
check 'vantor ls '
# After "--" a word beginning with '-' is a file.
check 'vantor put -- -' -x
# A TCP address before the command is one word, its colons included.
check 'vantor -d tcp:localhost:6464 put lo' log.txt logs.old
check 'vantor -d tcp:localhost:6464 --block 64 ' cd cmd get ls md put pwd rd rm status

if ((checked == 0)); then
    echo "no completion case for $program"
    exit 1
fi
if ((failed)); then
    echo "$failed completion case(s) failed"
    exit 1
fi
echo "completion of $program${withlibrary:+ with bash-completion}: all $checked cases passed"
if [[ -z $withlibrary && -r $library ]]; then
    bash "$self" "$script" with-library || exit 1
fi
