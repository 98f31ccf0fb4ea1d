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

# Registrations share the HTTPS client and RPC calls run on many threads: those tests also run under
# ThreadSanitizer (each binary as one process, which keeps the certificate set-up to once per binary).
cmake --preset tsan >/dev/null
cmake --build build/tsan -j"$jobs" --target https_tests rpc_tests
build/tsan/tests/https/https_tests --gtest_brief=1
build/tsan/tests/rpc/rpc_tests --gtest_brief=1

ctest --test-dir build/ci --output-on-failure -j"$jobs"
