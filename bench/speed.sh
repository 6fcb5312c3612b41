#!/usr/bin/env bash
# speed.sh: one run of the figures a user feels, this build beside an older
# one: names in a directory of 100,000 files (the index against reading the
# directory, in the one binary), vantor against ZMODEM through a pty, saves
# into an image against saves into a directory, and what each --sync mode
# costs. Run it in a directory on a real disk (TMPDIR), not on tmpfs.
#
# Usage: bench/speed.sh BUILD_DIR OLD_BUILD_DIR
set -u
if [ $# -ne 2 ]; then
    echo "usage: bench/speed.sh BUILD_DIR OLD_BUILD_DIR" >&2
    exit 2
fi
B=$1 OLD=$2
cd "$(dirname "$0")/.."
echo "== $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "== names (/0 reads the directory at every search, /1 the index)"
"$B/vantord_bench" --benchmark_filter='Names(OpenLastOf100000|OpenOnlyOf1|SaveNewIn100000|SaveNewIn1)' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>&1 | grep -E "median"
echo "== vantor against ZMODEM"
python3 bench/vantor.py "$B" --before "$OLD" --rounds 3
echo "== saves into an image"
python3 bench/transport.py "$B" --before "$OLD/vantord" --only image --rounds 3
echo "== --sync"
python3 bench/sync.py "$B" --before "$OLD/vantord" --rounds 3
echo "== end $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg)"
