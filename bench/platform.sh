# Sourced by the whole-process benchmarks: starts the stand-in platform from
# build-bench on a free loopback port and signs in the demo user. Sets WORK (a
# temporary folder removed at exit), URL and TOKEN.
start_platform() {
  WORK="$(mktemp -d)"
  build-bench/quindle-devplatform --port 0 --delay-ms 0 >"$WORK/platform.out" 2>&1 &
  PLATFORM_PID=$!
  trap 'kill $PLATFORM_PID 2>/dev/null; rm -rf "$WORK"' EXIT
  for _ in $(seq 100); do [ -s "$WORK/platform.out" ] && break; sleep 0.1; done
  URL="$(head -n1 "$WORK/platform.out")"
  TOKEN="$(python3 -c '
import json, sys, urllib.request
r = urllib.request.Request(sys.argv[1] + "/api/auth/login", data=json.dumps({"username": "demo", "password": "demo"}).encode())
print(json.load(urllib.request.urlopen(r))["token"])' "$URL")"
}
