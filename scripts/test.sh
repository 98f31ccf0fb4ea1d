#!/usr/bin/env bash
# Installs what is missing, builds every test with ASan+UBSan and warnings as errors, runs the fuzzers and the
# thread-sanitizer tests for a bounded time, then runs all tests with CTest (its summary closes the run).
# Process-level tests need root (they run the agent in the sandbox world); without root they skip.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
jobs=$(nproc)

cmake --preset ci >/dev/null
cmake --build build/ci -j"$jobs"

if [ -x fuzz/run.sh ]; then
  fuzz/run.sh "${FUZZ_SECONDS:-60}"
fi

# The HTTPS client is shared by concurrent registrations: its tests also run under ThreadSanitizer.
if [ -d tests/https ]; then
  cmake --preset tsan >/dev/null
  cmake --build build/tsan -j"$jobs" --target https_tests
  ctest --test-dir build/tsan -R '^(HttpClient|Concurrent)' --output-on-failure -j"$jobs"
fi

ctest --test-dir build/ci --output-on-failure -j"$jobs"
