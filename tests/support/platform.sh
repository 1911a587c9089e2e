# Sourced by the shell tests that run a console against the stand-in platform.
# Gives WORK (a scratch folder removed at exit), fail, and start_platform DEVPLATFORM,
# which starts the platform on loopback and sets URL and TOKEN (the demo account's).
WORK="$(mktemp -d)"
PLATFORM_PID=""
cleanup() {
  [ -z "$PLATFORM_PID" ] || kill "$PLATFORM_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start_platform() {
  "$1" --port 0 --delay-ms 0 >"$WORK/platform.out" 2>&1 &
  PLATFORM_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/platform.out" ] && break; sleep 0.1; done
  URL="$(head -n1 "$WORK/platform.out")"
  [ -n "$URL" ] || fail "the stand-in platform did not start"
  TOKEN="$(curl -fsS -H 'Content-Type: application/json' -d '{"username":"demo","password":"demo"}' \
    "$URL/api/auth/login" | sed -n 's/.*"token" *: *"\([^"]*\)".*/\1/p')"
  [ -n "$TOKEN" ] || fail "no session token from the stand-in platform"
}
