# Sourced by the shell tests: what a test needs of the machine beyond the tree.
# Outside CI an unmet need skips the test (exit 77, which CTest's
# SKIP_RETURN_CODE of these tests reads as skipped) and says why; in CI
# (CI=true, set by .ci/run) it fails the test with the same words.
#
#   require_program <program>   the program is on PATH (the message names the
#                               package that brings it, from test_tools.txt)

requirement_unmet() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (in CI a test never skips for a missing tool or right; scripts/setup --test installs and checks them)"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

require_program() {
  command -v "$1" >/dev/null 2>&1 && return 0
  local table package path
  table="$(dirname "${BASH_SOURCE[0]}")/test_tools.txt"
  read -r _ package path < <(awk -v p="$1" '$1 == p { print; exit }' "$table")
  case ${package:-} in
    '') requirement_unmet "$1 is not on PATH ($table does not say which package brings it)" ;;
    -) requirement_unmet "$1 is not on PATH: no Debian package brings it, so scripts/setup cannot install it; put its release binary at ${path:-a folder on PATH}" ;;
    *) requirement_unmet "$1 is not on PATH: install the Debian package $package (scripts/setup --test does)" ;;
  esac
}

