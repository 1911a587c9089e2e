#!/usr/bin/env bash
# Start-up of quindle-cli to its first prompt with a saved sign-in, against the
# local stand-in platform: each run resumes the saved token (one account-service
# request), scans the models, writes a transcript and leaves at once with /exit.
# Usage: bench/cli_startup.sh [runs]   (builds a Release tree in build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${1:-50}"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUINDLE_TESTS=OFF -DQUINDLE_DESK=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target quindle-cli quindle-devplatform >/dev/null

source bench/platform.sh
start_platform
cp build-bench/quindle-cli "$WORK/"
# A token written into the file by hand is used as it is (no keyring needed here).
printf '{"language": "en", "session": {"user": "demo", "token": "%s", "email": "", "email_bound": true}}' "$TOKEN" >"$WORK/config.json"

python3 - "$WORK/quindle-cli" "$URL" "$RUNS" <<'PY'
import os, statistics, subprocess, sys, time
exe, url, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = dict(os.environ, QUINDLE_AUTH_BASE=url, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    out = subprocess.run([exe, "--model=builtin"], input=b"/exit\n", capture_output=True, env=env).stdout
    times.append((time.perf_counter() - t0) * 1000)
    assert b"Resumed saved session" in out, out
times.sort()
print(f"quindle-cli start-up to first prompt and exit, {runs} runs: "
      f"median {statistics.median(times):.1f} ms, p90 {times[int(len(times) * 0.9) - 1]:.1f} ms, min {times[0]:.1f} ms")
PY
