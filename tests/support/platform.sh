# Sourced by the shell tests that run a program against the stand-in platform.
# Gives WORK (a scratch folder removed at exit by cleanup), fail, expect_crlf FILE, and
# start_platform DEVPLATFORM, which starts the platform on loopback and sets URL and TOKEN
# (the demo account's).
WORK="$(mktemp -d)"
PLATFORM_PID=""
cleanup() {
  [ -z "$PLATFORM_PID" ] || kill "$PLATFORM_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Every line break in the file is CR LF (a JSON file ends at its closing brace).
expect_crlf() {
  [ -s "$1" ] || fail "$1 is missing or empty"
  local breaks crlf
  breaks="$(wc -l <"$1")" crlf="$(grep -c $'\r$' "$1" || true)"
  [ "$breaks" -gt 0 ] && [ "$breaks" = "$crlf" ] || fail "$1 has $breaks line breaks, $crlf of them CR LF"
}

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
