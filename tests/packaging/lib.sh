# Shared by the packaging tests: failure and skip helpers, and the package under test.
# CTest counts exit status 77 as skipped.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }
need_root() { [ "$(id -u)" -eq 0 ] || skip "needs root"; }
need_tool() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed"; }

# The one .deb that the BuildDeb fixture left in WORK/deb.
package_file() {
  local debs=("$WORK"/deb/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $WORK/deb, found: ${debs[*]}"
  echo "${debs[0]}"
}

# A fresh directory of this test's own below WORK.
test_dir() {
  local dir="$WORK/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "$dir"
}
