#!/usr/bin/env bash
# quindle-cli.exe under wine64 against the stand-in platform, which runs natively on
# loopback: first run, sign-in by token, the built-in model's greeting, directives in agent
# mode (calc, and a CMD command), an external model program, /exit, then the files the
# program wrote, and a document collection added, switched on and searched. Once from an ASCII base folder, once from one with non-ASCII characters.
#   console_smoke.sh WINE64 QUINDLE_CLI_EXE MODEL_EXE DEVPLATFORM
set -euo pipefail
WINE="$1" CLI="$2" MODEL_EXE="$3" DEVPLATFORM="$4"

# shellcheck source=../support/platform.sh
source "$(dirname "$0")/../support/platform.sh"

start_platform "$DEVPLATFORM"

# session BASE MODEL INPUT: one run of the program, its screen in BASE.out.
session() {
  local base="$1" model="$2" input="$3" rc=0
  printf '%b' "$input" | QUINDLE_AUTH_BASE="$URL" timeout 120 "$WINE" "$base/quindle-cli.exe" \
    --token="$TOKEN" --model="$model" >"$base.out" 2>&1 || rc=$?
  echo "--- $base ($model), exit $rc"
  cat "$base.out"
  [ "$rc" = 0 ] || fail "quindle-cli.exe ended with $rc"
}
expect() { grep -qF -- "$2" "$1" || fail "$1 lacks: $2"; }

run_in() {
  local base="$WORK/$1"
  mkdir -p "$base/models/exe-model"
  cp "$CLI" "$base/quindle-cli.exe"
  cp "$MODEL_EXE" "$base/models/exe-model/model.exe"

  # First run: the language question (2 = English) comes before anything else.
  session "$base" builtin '2\nhi\n/agent\n!calc 2**64\nrun echo %OS%\n/exit\n'
  expect "$base.out" "Hi, I am the Quindle built-in assistant."
  expect "$base.out" "18446744073709551616"
  expect "$base.out" "Windows_NT"
  session "$base" local:exe-model 'hello from wine\n/exit\n'
  expect "$base.out" "model.exe heard: hello from wine"

  # A document collection (a GBK file among UTF-8 ones) indexed and searched by a turn.
  mkdir -p "$base/notes"
  printf '# Otters\n\nSea otters hold hands while they sleep.\n' >"$base/notes/otters.md"
  printf '\xd6\xd0\xce\xc4\xce\xc4\xb5\xb5\xbc\xec\xcb\xf7\xa3\xac\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xb2\xe2\xca\xd4\xa1\xa3\n' >"$base/notes/gbk.txt"
  session "$base" builtin "/docs add notes Z:$base/notes\n/docs on notes\n文档\notters sleep\n/docs\n/exit\n"
  expect "$base.out" "[*] notes is up to date: 2 files, 2 read, 0 renamed, 0 removed, 0 skipped"
  expect "$base.out" "[docs] searched notes: 1 chunks used (1 found)"
  expect "$base.out" "[*] notes (on for this topic): 2 files, 2 chunks, 0 skipped, updated "
  [ -e "$base/docs.db" ] || fail "no docs.db in $base"

  expect_crlf "$base/config.json"
  local transcripts
  transcripts="$(find "$base/history" -name '*.txt' | wc -l)"
  [ "$transcripts" -ge 2 ] || fail "expected a transcript per session under $base/history, found $transcripts"
  local t
  while IFS= read -r t; do expect_crlf "$t"; done < <(find "$base/history" -name '*.txt')
  grep -rqF "!calc 2**64" "$base/history" || fail "no transcript holds the calc turn"
  grep -rqF "model.exe heard: hello from wine" "$base/history" || fail "no transcript holds the external model's reply"
}

run_in plain
run_in "Grüße-日本語 folder"
echo "console smoke test passed"
