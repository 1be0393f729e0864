#!/usr/bin/env bash
# What a newcomer's commands do, checked without changing this machine:
#
#   scripts_test.sh <source tree> setup-packages
#       plain scripts/setup asks for what building and running need, and the
#       test tools (kubectl among them) only with --test; apt-get and dpkg
#       are stand-ins that record what they were asked
#   scripts_test.sh <source tree> display-hint <x11_probe>
#       without a desktop, scripts/with-display names a virtual display and
#       an x11vnc command whose cookie file lets a client in, as printed,
#       while a client without it is refused; the cookie goes with the display
set -uo pipefail
tree=$1 case=$2

work=$(mktemp -d)
runner=
cleanup() {
  [ -n "$runner" ] && { touch "$work/stop"; kill "$runner" 2>/dev/null; wait "$runner" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }

case $case in
  setup-packages)
    # A copy of the script alone (no front end to install), as root so that
    # nothing goes through sudo, on a PATH of this machine's programs less
    # kubectl (so setup wants it) with stand-ins for the package tools.
    mkdir -p "$work/tree/scripts" "$work/bin"
    cp "$tree/scripts/setup" "$work/tree/scripts/setup"
    # The after-install check stands in too: it records that it ran.
    printf '#!/bin/bash\necho ran >>%q\n' "$work/check.log" >"$work/tree/scripts/check-tools"
    chmod +x "$work/tree/scripts/check-tools"
    IFS=: read -r -a path_dirs <<<"$PATH"
    for dir in "${path_dirs[@]}"; do
      case $dir in /*) cp -sn "$dir"/* "$work/bin/" 2>/dev/null ;; esac
    done
    rm -f "$work/bin/kubectl"
    stub() { rm -f "$work/bin/$1"; printf '#!/bin/bash\n%s\n' "$2" >"$work/bin/$1"; chmod +x "$work/bin/$1"; }
    stub dpkg-query 'exit 1'
    stub apt-get "echo \"\$*\" >>'$work/apt.log'"
    stub id 'echo 0'
    stub fuser 'exit 1'
    stub sudo 'exit 1'
    stub node 'exit 0'
    stub npm 'exit 0'
    PATH="$work/bin" bash "$work/tree/scripts/setup" >"$work/plain.log" 2>&1 || fail "plain setup failed"
    plain=$(grep -E '(^| )install ' "$work/apt.log") || fail "plain setup installed nothing"
    [ -e "$work/check.log" ] && fail "plain setup ran the test tools' check"
    : >"$work/apt.log"
    PATH="$work/bin" bash "$work/tree/scripts/setup" --test >"$work/test.log" 2>&1 || fail "setup --test failed"
    with_tests=$(grep -E '(^| )install ' "$work/apt.log") || fail "setup --test installed nothing"
    [ -e "$work/check.log" ] || fail "setup --test did not check the tools it installed"
    for package in libwebkit2gtk-4.1-dev xvfb xauth; do
      [[ " $plain " == *" $package "* ]] || fail "plain setup lacks $package: $plain"
    done
    # libclang-rt-16-dev: clang-16 links no sanitizer tree without it.
    for package in kubernetes-client chromium libgtest-dev libclang-rt-16-dev; do
      [[ " $plain " == *" $package "* ]] && fail "plain setup installs $package, which only the tests need: $plain"
      [[ " $with_tests " == *" $package "* ]] || fail "setup --test lacks $package: $with_tests"
    done
    ;;
  display-hint)
    probe=$3
    # The command stands for the program: it runs until told to stop.
    env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY "$tree/scripts/with-display" \
      bash -c "while [ ! -e '$work/stop' ]; do sleep 0.1; done" >"$work/hint.log" 2>&1 &
    runner=$!
    for _ in $(seq 300); do grep -q 'x11vnc' "$work/hint.log" && break; sleep 0.1; done
    command=$(sed -n 's/.*:  \(x11vnc .*\)/\1/p' "$work/hint.log")
    [ -n "$command" ] || fail "no x11vnc command printed"
    # The words as a shell would read them from the printed line.
    eval "set -- $command"
    display= auth=
    while [ "$#" -gt 0 ]; do
      case $1 in
        -display) display=$2; shift ;;
        -auth) auth=$2; shift ;;
      esac
      shift
    done
    [ -n "$display" ] && [ -n "$auth" ] || fail "the command names no display or cookie: $command"
    grep -q "virtual display $display\." "$work/hint.log" || fail "the hint names another display"
    out=$(env DISPLAY="$display" XAUTHORITY="$auth" "$probe" connect 2>&1) || fail "as printed, refused: $out"
    env DISPLAY="$display" XAUTHORITY=/dev/null "$probe" connect >/dev/null 2>&1 &&
      fail "a client without the cookie got in"
    [ "$(stat -c %a "$(dirname "$auth")")" = 700 ] || fail "the cookie's folder is not private"
    touch "$work/stop"
    wait "$runner" || fail "scripts/with-display failed"
    runner=
    [ -e "$auth" ] && fail "the cookie outlived the display"
    ;;
  *) fail "unknown case $case" ;;
esac
echo "PASS: $case"
