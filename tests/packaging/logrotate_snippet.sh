#!/usr/bin/env bash
# The logrotate snippet parses as installed, and its copytruncate keeps the agent's log whole: the
# descriptor that the agent opened at start-up (append mode) writes on at the start of the
# truncated file, and the earlier lines are in the rotated copies.
#   logrotate_snippet.sh WORK
source "$(dirname "$0")/lib.sh"
WORK=$1
need_tool logrotate
deb=$(package_file)
dir=$(test_dir logrotate)
dpkg-deb -x "$deb" "$dir/root"
snippet="$dir/root/etc/logrotate.d/telemetry-agent"

out=$(logrotate -d -s "$dir/state-d" "$snippet" 2>&1) || fail "logrotate -d failed: $out"
grep -i -q error <<<"$out" && fail "logrotate -d: $out"

# The same snippet over a log of the test's own.
mkdir -p "$dir/log"
log="$dir/log/agent.log"
sed "s|^/var/opt/brivak/log/telemetry/agent.log {|$log {|" "$snippet" >"$dir/conf"
grep -q -F "$log {" "$dir/conf" || fail "the snippet does not start its block with the agent's log"
chmod 0644 "$dir/conf"
rotate() { logrotate -f -s "$dir/state" "$dir/conf" || fail "logrotate failed"; }

exec 3>>"$log"
echo "2024/11/05 09:03:07 first" >&3
rotate
[ "$(cat "$log.1")" = "2024/11/05 09:03:07 first" ] || fail "rotated copy holds: $(cat "$log.1")"
[ ! -s "$log" ] || fail "the log was not truncated"

echo "2024/11/05 09:04:00 second" >&3
# No hole of zero bytes before the new line: the descriptor appends at the new end.
echo "2024/11/05 09:04:00 second" >"$dir/expected"
cmp -s "$dir/expected" "$log" || fail "log after truncation holds: $(od -c "$log" | head -n 4)"

rotate
[ "$(cat "$log.1")" = "2024/11/05 09:04:00 second" ] || fail "newest copy holds: $(cat "$log.1")"
[ "$(gzip -dc "$log.2.gz")" = "2024/11/05 09:03:07 first" ] || fail "older copy is not compressed as expected"
exec 3>&-
echo "logrotate ok"
