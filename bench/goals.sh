#!/usr/bin/env bash
# goals.sh: every speed figure that has a goal, in one run, with the machine's
# load at its start and end: name searches after an outside change and by a
# fixed start, the index's memory, 1,000 small files put and got, 64 MiB
# through a pty and over TCP, and saves and loads over the paced wire with
# the server's CPU per MiB. Run it on a real disk (TMPDIR), not on tmpfs,
# on an otherwise quiet machine: the wire figures take two cores.
#
# Usage: bench/goals.sh BUILD_DIR [ROUNDS]
set -u
if [ $# -lt 1 ]; then
    echo "usage: bench/goals.sh BUILD_DIR [ROUNDS]" >&2
    exit 2
fi
B=$1 R=${2:-5}
cd "$(dirname "$0")/.."
echo "== $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "== names (/0 reads the directory at every search, /1 the index)"
"$B/vantord_bench" --benchmark_filter='Names(OpenAfterAddIn|PatternOf)' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>&1 | grep -E "median"
echo "== small files"
python3 bench/small.py "$B" --rounds "$R"
echo "== 64 MiB"
python3 bench/bulk.py "$B" --rounds "$R"
echo "== the paced wire"
python3 bench/transport.py "$B" --only wire --rounds 1
echo "== end $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg)"
