#!/usr/bin/env bash
# The documents index figures on a generated corpus of mixed notes and code, with the
# sqlite3 shell's own FTS5 import of the same files as the reference in the same run.
# Usage: bench/docs_bench.sh [MEGABYTES] (default 50); needs build-bench (see the README).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BENCH="${QUINDLE_BENCH_DIR:-$ROOT/build-bench}/docs_bench"
WORK="$(mktemp -d /tmp/quindle-docs-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
python3 "$ROOT/bench/docs_corpus.py" "$WORK/corpus" "${1:-50}"

echo "== reference: sqlite3 shell, the files' text into one FTS5 table"
/usr/bin/time -f "sqlite3: %e s (CPU %U s user, %S s sys), peak RSS %M KB" sqlite3 "$WORK/ref.db" \
  "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE t USING fts5(body);
   INSERT INTO t SELECT data FROM fsdir('$WORK/corpus') WHERE mode & 0x8000;" >/dev/null

echo "== quindle"
mkdir -p "$WORK/base"
"$BENCH" index "$WORK/base" "$WORK/corpus"
"$BENCH" update "$WORK/base" "$WORK/corpus" 10
"$BENCH" query "$WORK/base" 200
"$BENCH" turn "$WORK/base" 100
echo "== kill -9 while indexing, then resume"
rm -rf "$WORK/kill" && mkdir -p "$WORK/kill"
"$BENCH" kill "$WORK/kill" "$WORK/corpus" 8
