#!/usr/bin/env bash
# quindle-cli.exe under wine64 with a tool server on standard input and output: the
# project's scripted server, named in mcp.json as `fake-server`, which is a batch file
# found on PATH (as `npx` is npx.cmd), so it runs through cmd.exe in the server's job.
# One call through it in agent mode (the stand-in platform's model asks for it), consent
# given, the result seen; and at /exit the server, which keeps running after its input
# ends, is gone with its tree.
#   mcp_smoke.sh WINE64 QUINDLE_CLI_EXE MCP_SERVER_EXE DEVPLATFORM
set -euo pipefail
WINE="$1" CLI="$2" SERVER_EXE="$3" DEVPLATFORM="$4"

# shellcheck source=../support/platform.sh
source "$(dirname "$0")/../support/platform.sh"

start_platform "$DEVPLATFORM"

base="$WORK/base"
tools="$WORK/tool folder"
mkdir -p "$base" "$tools"
cp "$CLI" "$base/quindle-cli.exe"
cp "$SERVER_EXE" "$tools/mcp_fake_server.exe"
printf '@"%%~dp0mcp_fake_server.exe" %%*\r\n' >"$tools/fake-server.cmd"
cat >"$base/config.json" <<JSON
{"language": "en", "cloud_models": [{"id": "cloud:dev", "name": "Dev", "base_url": "$URL/v1", "model": "quindle-dev"}]}
JSON
cat >"$base/mcp.json" <<'JSON'
{"mcpServers": {"f": {"command": "fake-server", "args": ["lingers"]}}}
JSON

# The server's command line, not this script's (which names the program but not its mode).
running_servers() { pgrep -fc 'mcp_fake_server\.exe.* lingers' || true; }
[ "$(running_servers)" = 0 ] || fail "a tool server is already running"

rc=0
printf '/agent\nmcp f__echo {"text": "through the pipe"}\ny\n/exit\n' |
  QUINDLE_AUTH_BASE="$URL" WINEPATH="Z:${tools//\//\\}" timeout 120 "$WINE" \
    "$base/quindle-cli.exe" --token="$TOKEN" --model=cloud:dev >"$WORK/out" 2>&1 || rc=$?
cat "$WORK/out"
[ "$rc" = 0 ] || fail "quindle-cli.exe ended with $rc"
expect() { grep -qF -- "$1" "$WORK/out" || fail "the console lacks: $1"; }
expect '[tool server] The tool server "f" asks to run its tool "echo".'
expect '"text": "through the pipe"'
expect '↳ [f__echo]: through the pipe'
grep -qF "fake server started in mode lingers" "$base/logs/mcp-f.log" ||
  fail "the server's error stream is not in logs/mcp-f.log"

# The program waited for the server's end; wine removes an ended process a moment later.
for _ in $(seq 50); do [ "$(running_servers)" = 0 ] && break; sleep 0.1; done
[ "$(running_servers)" = 0 ] || { pgrep -fa 'mcp_fake_server\.exe.* lingers' >&2; fail "the tool server outlived quindle-cli.exe"; }
echo "tool server smoke test passed"
