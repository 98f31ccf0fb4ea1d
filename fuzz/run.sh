#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", clang++) into build/fuzz and runs each for SECONDS
# (default 60), starting from the checked-in seeds. New inputs go to build/fuzz/corpus/<name>;
# a crash leaves its input in build/fuzz/artifacts/<name>/ and makes the script fail.
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset fuzz >/dev/null
jobs="${FUZZ_BUILD_JOBS:-2}"
ninja -C build/fuzz -j"$jobs" rpc_decoder_fuzz rpc_connection_fuzz
status=0
for target in rpc_decoder_fuzz rpc_connection_fuzz; do
  name="${target%_fuzz}"
  name="${name#rpc_}"
  work="build/fuzz/corpus/$name"
  artifacts="build/fuzz/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  echo "== $target for ${seconds}s"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$name" 2>&1 | tail -n 25; then
    echo "$target: FAILED (inputs in $artifacts)"
    status=1
  fi
done
exit "$status"
