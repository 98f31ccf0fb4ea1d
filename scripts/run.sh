#!/usr/bin/env bash
# The first run: installs what is missing, builds the agent, its operator tool, the Go client that plays the core
# agent and the demo program, then runs the demo in the sandbox world (tests/world/world.sh). The demo starts the
# real agent with a real directory server and a stub telemetry server, calls it over TLS, shows what happened and
# stops it; the world's namespaces vanish when it ends, so nothing keeps running and nothing on the host changes.
#
#   sudo scripts/run.sh            # release build (build/release)
#   sudo PRESET=debug scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the demo needs root: it runs the agent in private mount, network and PID namespaces." >&2
  echo "run.sh: run it as: sudo scripts/run.sh" >&2
  exit 1
fi

preset=${PRESET:-release}
case "$preset" in
  release|debug) ;;
  *) echo "run.sh: PRESET must be release or debug, not $preset" >&2; exit 1 ;;
esac

bash scripts/bootstrap.sh

build_log=$(mktemp /tmp/telemetry-agent-build.XXXXXX)
printf 'building the agent, telemetry-agent-ctl, the Go client and the demo (%s) … ' "$preset"
if ! { cmake --preset "$preset" && cmake --build "build/$preset" -j"$(nproc)" \
         --target telemetry-agent telemetry-agent-ctl go_rpcclient first_run_demo; } >"$build_log" 2>&1; then
  echo "FAILED"
  echo
  tail -n 40 "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
echo "ok"
echo

# An absolute path works from any working directory.
exec tests/world/world.sh "$root/build/$preset/tests/demo/first_run_demo"
