#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from this build tree, unpacked
# into a scratch root, its metadata checked as a packager would, and its console run from
# there against the stand-in platform: --version, one built-in turn and a command in agent
# mode. The user's files must land in the user's data folder, the example models must be
# offered from the package's read-only folder, and nothing may be written under /usr.
#   deb_install.sh BUILD_DIR VERSION DEVPLATFORM
set -euo pipefail
BUILD="$1" VERSION="$2" DEVPLATFORM="$3"

# shellcheck source=../support/platform.sh
source "$(dirname "$0")/../support/platform.sh"
expect() { grep -qF -- "$2" "$1" || { cat "$1"; fail "$1 lacks: $2"; }; }

cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail "cpack"; }
DEB="$WORK/out/quindle_${VERSION}_amd64.deb"
[ -f "$DEB" ] || { ls "$WORK/out"; fail "no package named quindle_${VERSION}_amd64.deb"; }

# Metadata: the computed library dependencies and the fields a package manager shows.
dpkg-deb -f "$DEB" Package Version Architecture Section Maintainer Depends >"$WORK/control"
cat "$WORK/control"
for field in "Version: $VERSION" "Architecture: amd64" "Section: utils" "Maintainer: " "libc6" "libtk8.6" \
             "libsecret-1-0" "libcurl4"; do
  expect "$WORK/control" "$field"
done

ROOT="$WORK/root"
dpkg -x "$DEB" "$ROOT"
APP=example.harnel.Quindle
for f in usr/bin/quindle-cli usr/bin/quindle-desk usr/share/applications/$APP.desktop \
         usr/share/metainfo/$APP.metainfo.xml usr/share/icons/hicolor/scalable/apps/$APP.svg \
         usr/share/icons/hicolor/48x48/apps/$APP.png usr/share/man/man1/quindle-cli.1.gz \
         usr/share/man/man1/quindle-desk.1.gz usr/share/doc/quindle/copyright \
         usr/share/quindle/models/echo-agent/model.py; do
  [ -e "$ROOT/$f" ] || fail "the package lacks /$f"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$ROOT/usr/share/applications/$APP.desktop" || fail "desktop-file-validate"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "$ROOT/usr/share/metainfo/$APP.metainfo.xml" >"$WORK/appstream" 2>&1 ||
    { cat "$WORK/appstream"; fail "appstreamcli validate"; }
fi

for program in quindle-cli quindle-desk; do
  [ "$("$ROOT/usr/bin/$program" --version)" = "$program $VERSION" ] || fail "$program --version"
done

start_platform "$DEVPLATFORM"

# Nothing the program does may touch the unpacked tree: the root stands for /usr.
find "$ROOT" -printf '%p %s %T@\n' | sort >"$WORK/root.before"

# session DATA_FOLDER [env...]: first run (2 = English), the model menu (0 = built-in),
# a greeting, a command in agent mode that shows where commands run, /exit; started
# in a project folder, where the installed program runs the model's commands.
mkdir -p "$WORK/project"
session() {
  local data="$1"; shift
  (cd "$WORK/project" && printf '2\n0\nhi\n/agent\nrun pwd\n/exit\n' | env "$@" QUINDLE_AUTH_BASE="$URL" \
    timeout 60 "$ROOT/usr/bin/quindle-cli" --token="$TOKEN") >"$WORK/session.out" 2>&1 ||
    { cat "$WORK/session.out"; fail "quindle-cli ended with an error"; }
  expect "$WORK/session.out" "Hi, I am the Quindle built-in assistant."
  # The shipped example models are on the menu beside the built-in one.
  expect "$WORK/session.out" "local:echo-agent"
  expect "$WORK/session.out" "$WORK/project"
  [ -f "$data/config.json" ] || fail "no config.json in $data"
  find "$data/history" -name '*.txt' | grep -q . || fail "no transcript under $data/history"
}
session "$WORK/xdg/quindle" HOME="$WORK/home" XDG_DATA_HOME="$WORK/xdg"
[ ! -e "$WORK/home/.local" ] || fail "with XDG_DATA_HOME set, files went to the home folder"
session "$WORK/home2/.local/share/quindle" -u XDG_DATA_HOME HOME="$WORK/home2"

find "$ROOT" -printf '%p %s %T@\n' | sort >"$WORK/root.after"
diff "$WORK/root.before" "$WORK/root.after" || fail "the program changed files under the package's /usr"
echo "package test passed: $(du -h "$DEB" | cut -f1) $(basename "$DEB")"
