#!/usr/bin/env bash
# The real program under Xvfb: the window opens at its size and shows the page,
# and every start-up failure of the state directory shows the error dialog and
# exits with code 1 without leaving the probe file behind.
#
#   window_smoke_test.sh <program> <x11_probe> <case>
#
# Cases: window, not-a-directory, create-fails, read-only, logging-off, no-display,
# options, corrupt-meta, missing-catalog.
set -uo pipefail
program=$1 probe=$2 case=$3
source "$(dirname "$0")/../../tests/support/requirements.sh"
require_program Xvfb

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- program stderr"; cat "$work/stderr" 2>/dev/null; exit 1; }
# A start that fails ends the program cleanly: GTK has nothing to complain of.
clean_end() { ! grep -q "Gtk-CRITICAL" "$work/stderr" || fail "GTK complained as the program ended"; }

# Our own X server, open to every local user (the read-only case runs the
# program as an unprivileged user), on a display number it picks itself. It
# dies with this script, even one killed by a time limit's SIGKILL.
exec 3>"$work/display"
setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -ac >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY

dialog_title="Cannot start Vantorel Installer"
hint="Either give that directory write permission"

# Starts the program in the background; its exit code lands in $work/rc.
start() {
  ( "$@" 2>"$work/stderr" >/dev/null; echo $? >"$work/rc" ) &
}
wait_exit() {
  for _ in $(seq 300); do [ -s "$work/rc" ] && { cat "$work/rc"; return; }; sleep 0.1; done
  echo timeout
}

# Shows the dialog, dismisses it with `how` (close or press-return), expects
# exit code 1 and the message on standard error (unless logging is off).
expect_start_failure() {
  local how=$1 message=$2; shift 2
  start "$@"
  out=$("$probe" screenshot "$dialog_title" "$work/dialog.ppm" 30) || fail "no dialog: $out"
  echo "dialog: $out"
  "$probe" "$how" "$dialog_title" 10 || fail "cannot $how the dialog"
  rc=$(wait_exit)
  [ "$rc" = 1 ] || fail "exit code $rc, expected 1"
  clean_end
  if [ -n "$message" ]; then
    grep -qF "Cannot start: $message" "$work/stderr" || fail "no log record 'Cannot start: $message'"
  fi
}

case $case in
  window)
    state="$work/missing/parents/state"
    # A home and data folders of its own, to see that the web view writes
    # nothing there.
    mkdir -p "$work/home" "$work/xdg-data" "$work/xdg-cache"
    start env INSTALLER_STATE_DIR="$state" HOME="$work/home" XDG_DATA_HOME="$work/xdg-data" \
      XDG_CACHE_HOME="$work/xdg-cache" "$program"
    # The step bar's background, left of the content, shows the page skeleton
    # rendered (not an error page or the placeholder).
    out=$("$probe" screenshot "Vantorel Installer" "$work/window.ppm" 60 100,400) || fail "window blank or missing: $out"
    echo "window: $out"
    case $out in "WINDOW 1200 650 "*) ;; *) fail "window size: $out" ;; esac
    case $out in *"PIXEL #f1f4f9"*) ;; *) fail "the page skeleton is not showing: $out" ;; esac
    [ -d "$state" ] || fail "state directory was not created"
    "$probe" close "Vantorel Installer" 10 || fail "cannot close the window"
    rc=$(wait_exit)
    [ "$rc" = 0 ] || fail "exit code $rc after closing the window"
    ls -A "$state" | grep -q '^\.write-probe' && fail "probe file left behind"
    # The web view's storage and cache: under the state folder, owner-only.
    for folder in "$state/webview/data" "$state/webview/cache"; do
      [ -d "$folder" ] || fail "no web data folder $folder"
    done
    echo "web data: $(cd "$state/webview" && find . -mindepth 1 | sort | tr '\n' ' ')"
    wide=$(find "$state/webview" \( -type d ! -perm 700 \) -o \( -type f ! -perm 600 \))
    [ -z "$wide" ] && echo "modes: folders 0700, files 0600" || fail "web data open to others: $(ls -ld $wide)"
    stray=$(find "$work/home" "$work/xdg-data" "$work/xdg-cache" -iname '*vantorel*' -o -iname 'webkitgtk')
    [ -z "$stray" ] || fail "web data outside the state folder: $stray"
    ;;
  not-a-directory)
    echo "a file" >"$work/state"
    expect_start_failure close "State path '$work/state' already exists but is not a directory" \
      env INSTALLER_STATE_DIR="$work/state" "$program"
    ;;
  create-fails)
    echo "a file" >"$work/file"
    expect_start_failure press-return \
      "Failed to create state directory '$work/file/state': Not a directory" \
      env INSTALLER_STATE_DIR="$work/file/state" "$program"
    ;;
  read-only)
    # A folder the program may not write to. Root writes anywhere, so as root
    # the program runs as an unprivileged user against a folder only root may
    # write to.
    user=nobody
    mkdir -p "$work/bin" "$work/state"
    cp "$program" "$work/bin/program"
    chmod 755 "$work" "$work/bin" "$work/bin/program" "$work/state"
    run_as=()
    if [ "$(id -u)" = 0 ]; then
      require_program setpriv
      id "$user" >/dev/null 2>&1 || fail "no user $user"
      run_as=(setpriv --reuid="$(id -u $user)" --regid="$(id -g $user)" --clear-groups)
    else
      chmod 555 "$work/state"
    fi
    expect_start_failure press-return "State directory '$work/state' is not writable: permission denied" \
      "${run_as[@]}" env HOME="$work" INSTALLER_STATE_DIR="$work/state" "$work/bin/program"
    ls -A "$work/state" | grep -q '^\.write-probe' && fail "probe file left behind"
    ;;
  logging-off)
    echo "a file" >"$work/state"
    expect_start_failure close "" env INSTALLER_LOG=off INSTALLER_STATE_DIR="$work/state" "$program"
    grep -q "Cannot start" "$work/stderr" && fail "a record was written with logging off"
    ;;
  no-display)
    # Without a display the dialog's text goes to standard error instead.
    echo "a file" >"$work/state"
    env -u DISPLAY INSTALLER_STATE_DIR="$work/state" "$program" 2>"$work/stderr" >/dev/null </dev/null
    rc=$?
    [ "$rc" = 1 ] || fail "exit code $rc, expected 1"
    grep -qF "$dialog_title" "$work/stderr" || fail "no title on standard error"
    grep -qF "$hint" "$work/stderr" || fail "no hint on standard error"
    ;;
  options)
    # The command line's catalog and flag: the installer is built from that
    # catalog on an empty state directory, and the window shows the page.
    state="$work/state"
    printf '%s\n' 'bundles:' \
      '  - {id: 00000000-0000-0000-0000-00000000000a, name: Smoke, version: "1", namespace: s, description: d}' \
      >"$work/catalog.yaml"
    start env INSTALLER_STATE_DIR="$state" INSTALLER_BUNDLE="$work/missing.yaml" \
      "$program" -b "$work/catalog.yaml" --ignore-update
    out=$("$probe" screenshot "Vantorel Installer" "$work/window.ppm" 60 100,400) || fail "window blank or missing: $out"
    echo "window: $out"
    [ -s "$state/deployment-id" ] || fail "no deployment id written"
    "$probe" close "Vantorel Installer" 10 || fail "cannot close the window"
    rc=$(wait_exit)
    [ "$rc" = 0 ] || fail "exit code $rc after closing the window"
    ;;
  corrupt-meta)
    # A stored run that cannot be read: the dialog names it and what to
    # repair, the program exits 1, and the stored files stay as they were.
    mkdir -p "$work/state"
    printf 'status: [broken\n' >"$work/state/meta.yaml"
    printf 'settings: {name: kept}\n' >"$work/state/config.yaml"
    cp "$work/state/meta.yaml" "$work/meta.before"
    cp "$work/state/config.yaml" "$work/config.before"
    expect_start_failure press-return "" env INSTALLER_STATE_DIR="$work/state" "$program"
    grep -qF "Shouldn't fail to build installer, default config is set: Failed to parse meta file" "$work/stderr" ||
      fail "no log record of the failed build"
    cmp -s "$work/state/meta.yaml" "$work/meta.before" || fail "meta.yaml was changed"
    cmp -s "$work/state/config.yaml" "$work/config.before" || fail "config.yaml was changed"
    ;;
  missing-catalog)
    # The dialog's picture is kept, for a person to see that it names the file.
    start env INSTALLER_STATE_DIR="$work/state" "$program" --bundle "$work/missing.yaml"
    out=$("$probe" screenshot "$dialog_title" "$work/dialog.ppm" 30) || fail "no dialog: $out"
    "$probe" close "$dialog_title" 10 || fail "cannot close the dialog"
    rc=$(wait_exit)
    [ "$rc" = 1 ] || fail "exit code $rc, expected 1"
    clean_end
    grep -qF "Failed to load bundle from file: No such file or directory" "$work/stderr" ||
      fail "no log record of the missing catalog"
    ;;
  *) fail "unknown case $case" ;;
esac
# Keep the screenshots where the test runner can find them.
if [ -n "${SCREENSHOT_DIR:-}" ]; then
  mkdir -p "$SCREENSHOT_DIR" && for f in "$work"/*.ppm; do [ -e "$f" ] && cp "$f" "$SCREENSHOT_DIR/$case-$(basename "$f")"; done
fi
echo "PASS: $case"
