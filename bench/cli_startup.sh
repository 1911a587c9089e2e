#!/usr/bin/env bash
# Start-up of quindle-cli with a saved sign-in and a one-chunk reply, against curl
# making the same request. Usage: bench/cli_startup.sh [runs]
exec "$(dirname "$0")/cli_bench.sh" stream 1 "${1:-50}"
