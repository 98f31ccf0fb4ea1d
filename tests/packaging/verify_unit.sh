#!/usr/bin/env bash
# systemd-analyze verify accepts the unit as the package installs it: unpacked into a scratch root
# with the host's own units beside it (the targets it names), checked there offline, so ExecStart
# is looked up in the scratch root. Parse problems are only warnings to verify, so any output fails.
#   verify_unit.sh WORK
source "$(dirname "$0")/lib.sh"
WORK=$1
need_tool systemd-analyze
deb=$(package_file)
dir=$(test_dir verify_unit)
root="$dir/root"
dpkg-deb -x "$deb" "$root"
mkdir -p "$root/usr/lib/systemd"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"

verify() { systemd-analyze verify --man=no --root="$root" telemetry-agent.service 2>&1; }

out=$(verify) || fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify complained: $out"

# The same check must see a broken unit, or the pass above proves nothing.
unit="$root/lib/systemd/system/telemetry-agent.service"
cp "$unit" "$dir/unit"
sed -i 's/^RestartSec=.*/RestartSec=five minutes/' "$unit"
out=$(verify) || true
grep -q "Failed to parse" <<<"$out" || fail "verify did not see a broken RestartSec in the scratch root: $out"
cp "$dir/unit" "$unit"
rm "$root/opt/brivak/telemetry/bin/telemetry-agent"
verify >/dev/null && fail "verify passed without the binary in the scratch root"
echo "unit ok"
