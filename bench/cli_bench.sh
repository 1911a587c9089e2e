#!/usr/bin/env bash
# Whole-process figures of the console, each paired with its reference in the same run:
#   bench/cli_bench.sh stream [chunks] [runs]   a streamed reply against curl -N (200000 chunks)
#   bench/cli_bench.sh stream 1 [runs]          start-up with a saved sign-in and a one-chunk reply
#   bench/cli_bench.sh history [MB ...]         start-up with 0, 1, 10 and 50 MB of transcripts
# Builds a Release tree in build-bench; see bench/cli_bench.py for what is measured.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUINDLE_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target quindle-cli quindle-devplatform >/dev/null
exec python3 bench/cli_bench.py build-bench/quindle-cli build-bench/quindle-devplatform "$@"
