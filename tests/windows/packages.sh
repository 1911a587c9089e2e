#!/usr/bin/env bash
# The Windows packages under wine64, as a user or an administrator uses them:
# - the portable zip unpacks to bin\, lib\, models in bin\, README.txt; its console keeps
#   its files beside it and passes the console smoke test;
# - the installer installs silently (/S) per user into %LOCALAPPDATA%\Programs\Quindle with
#   Start-menu shortcuts and an Apps & Features entry; the installed console answers
#   --version and keeps its files in %LOCALAPPDATA%\Quindle; the silent uninstaller removes
#   the programs, the shortcuts and the entry, and leaves the user's files.
#   packages.sh WINE64 PACKAGES_DIR VERSION MODEL_EXE DEVPLATFORM
set -euo pipefail
WINE="$1" PACKAGES="$2" VERSION="$3" MODEL_EXE="$4" DEVPLATFORM="$5"
HERE="$(cd "$(dirname "$0")" && pwd)"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
win() { "$WINE" "$@" 2>/dev/null | tr -d '\r'; }
unix_path() { "$WINE" winepath -u "$1" 2>/dev/null | tr -d '\r'; }

# --- the portable zip
ZIP="$PACKAGES/Quindle-$VERSION-win64.zip"
[ -f "$ZIP" ] || fail "no $ZIP"
unzip -q "$ZIP" -d "$WORK/zip"
PORTABLE="$WORK/zip/Quindle-$VERSION-win64"
for f in bin/quindle-cli.exe bin/quindle-desk.exe bin/models/echo-agent/model.py lib/tk8.6/tk.tcl \
         lib/tcl8.6/init.tcl README.txt; do
  [ -e "$PORTABLE/$f" ] || fail "the zip lacks $f"
done
[ "$(win "$PORTABLE/bin/quindle-cli.exe" --version)" = "quindle-cli $VERSION" ] || fail "zip: --version"
for line in "Quindle $VERSION - portable copy" "Quindle-$VERSION-Setup.exe"; do
  grep -qF "$line" "$PORTABLE/README.txt" || fail "README.txt lacks: $line"
done
# The first run's language question writes config.json, beside the program.
printf '2\n' | "$WINE" "$PORTABLE/bin/quindle-cli.exe" >/dev/null 2>&1 || true
[ -f "$PORTABLE/bin/config.json" ] || fail "the portable console did not keep config.json beside it"
bash "$HERE/console_smoke.sh" "$WINE" "$PORTABLE/bin/quindle-cli.exe" "$MODEL_EXE" "$DEVPLATFORM"

# --- the installer
SETUP="$PACKAGES/Quindle-$VERSION-Setup.exe"
[ -f "$SETUP" ] || fail "no $SETUP"
LOCAL="$(unix_path "$(win cmd /c echo %LOCALAPPDATA%)")"
MENU="$(unix_path "$(win cmd /c echo %APPDATA%)")/Microsoft/Windows/Start Menu/Programs/Quindle"
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quindle'
INSTDIR="$LOCAL/Programs/Quindle"
DATA="$LOCAL/Quindle"
[ -n "$LOCAL" ] && [ -d "$LOCAL" ] || fail "no %LOCALAPPDATA% in the wine prefix"
rm -rf "$INSTDIR" "$DATA"

t0=$(date +%s%N)
"$WINE" "$SETUP" /S 2>/dev/null || fail "the installer failed"
echo "silent install: $(( ($(date +%s%N) - t0) / 1000000 )) ms"
for f in bin/quindle-cli.exe bin/quindle-desk.exe lib/tk8.6/tk.tcl models/echo-agent/model.py Uninstall.exe; do
  [ -e "$INSTDIR/$f" ] || fail "the installer did not put $f in place"
done
[ -f "$MENU/Quindle.lnk" ] && [ -f "$MENU/Quindle Console.lnk" ] || fail "no Start-menu shortcuts in $MENU"
ENTRY="$(win reg query "$KEY")" || fail "no Apps & Features entry"
[[ "$ENTRY" == *"$VERSION"* ]] || fail "the Apps & Features entry lacks the version: $ENTRY"
[[ "$ENTRY" == *'Uninstall.exe" /S'* ]] || fail "the Apps & Features entry lacks the silent uninstall command"

[ "$(win "$INSTDIR/bin/quindle-cli.exe" --version)" = "quindle-cli $VERSION" ] || fail "installed: --version"
printf '2\n' | "$WINE" "$INSTDIR/bin/quindle-cli.exe" >/dev/null 2>&1 || true
[ -f "$DATA/config.json" ] || fail "the installed console did not keep config.json in %LOCALAPPDATA%\\Quindle"
[ ! -e "$INSTDIR/bin/config.json" ] || fail "the installed console wrote into its program folder"

t0=$(date +%s%N)
"$WINE" "$INSTDIR/Uninstall.exe" /S 2>/dev/null || fail "the uninstaller failed"
# The uninstaller runs on from a copy of itself in the temporary folder.
for _ in $(seq 120); do [ ! -e "$INSTDIR" ] && break; sleep 0.5; done
echo "silent uninstall: $(( ($(date +%s%N) - t0) / 1000000 )) ms"
[ ! -e "$INSTDIR" ] || { find "$INSTDIR"; fail "the uninstaller left the program folder"; }
[ ! -e "$MENU" ] || fail "the uninstaller left the Start-menu folder"
! win reg query "$KEY" >/dev/null || fail "the uninstaller left the Apps & Features entry"
[ -f "$DATA/config.json" ] || fail "the uninstaller removed the user's files"
echo "windows packages test passed"
