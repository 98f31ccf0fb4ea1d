#!/usr/bin/env bash
# Fixture: builds the .deb from the build tree with CPack into WORK/deb.
#   build_deb.sh BUILD_DIR WORK
source "$(dirname "$0")/lib.sh"
build=$1 WORK=$2

need_tool dpkg-deb
rm -rf "$WORK/deb"
mkdir -p "$WORK/deb"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$WORK/deb" >"$WORK/deb/cpack.log" 2>&1 \
  || { cat "$WORK/deb/cpack.log" >&2; fail "cpack failed"; }
package_file >/dev/null
