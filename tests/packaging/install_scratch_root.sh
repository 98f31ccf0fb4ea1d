#!/usr/bin/env bash
# Installs, reinstalls, removes and purges the package in a scratch root with dpkg --root and the
# maintainer scripts run outside a chroot under DPKG_ROOT (no base system needed there), and checks
# what the scripts leave: the agent's directories, the unit's enablement, the product's files.
#   install_scratch_root.sh WORK
source "$(dirname "$0")/lib.sh"
WORK=$1
need_root
deb=$(package_file)
dir=$(test_dir install)
root="$dir/root"
mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers}
touch "$root/var/lib/dpkg/status"
# The scratch root has none of the libraries that the package depends on.
pkg() { dpkg --root="$root" --force-script-chrootless --force-depends "$@" >>"$dir/dpkg.log" 2>&1 \
          || { cat "$dir/dpkg.log" >&2; fail "dpkg $*"; }; }
# "mode owner:group" of a path in the scratch root.
attrs() { stat -c '%a %U:%G' "$root$1"; }
log_group=root
getent group adm >/dev/null && log_group=adm
wants=/etc/systemd/system/multi-user.target.wants/telemetry-agent.service
config=/etc/opt/brivak/telemetry/config/telemetry.json

pkg -i "$deb"
[ -x "$root/opt/brivak/telemetry/bin/telemetry-agent" ] || fail "binary not installed"
[ "$(attrs /var/opt/brivak/log/telemetry)" = "750 root:$log_group" ] || fail "log dir: $(attrs /var/opt/brivak/log/telemetry)"
[ "$(attrs /var/opt/brivak/telemetry/data)" = "750 root:root" ] || fail "data dir: $(attrs /var/opt/brivak/telemetry/data)"
[ "$(readlink "$root$wants")" = /lib/systemd/system/telemetry-agent.service ] || fail "unit not enabled"
[ ! -e "$root$config" ] || fail "the package created the agent configuration"

# The product's installation: the configuration, and write access for its services to the data
# directory. A reinstall keeps both, and an admin's disable.
mkdir -p "$root${config%/*}"
echo '{"OptIn":"yes","GUID":"0b9c6cf4-6a53-4e1c-9d38-5a0f8c1f5f11"}' >"$root$config"
cp "$root$config" "$dir/config"
chmod 2770 "$root/var/opt/brivak/telemetry/data"
systemctl --root="$root" --quiet disable telemetry-agent.service
pkg -i "$deb"
[ "$(attrs /var/opt/brivak/telemetry/data)" = "2770 root:root" ] || fail "reinstall changed the data dir to $(attrs /var/opt/brivak/telemetry/data)"
[ ! -e "$root$wants" ] && [ ! -L "$root$wants" ] || fail "reinstall enabled a unit that the admin disabled"
systemctl --root="$root" --quiet enable telemetry-agent.service

echo "2024/11/05 09:03:07 Agent started Successfully" >"$root/var/opt/brivak/log/telemetry/agent.log"
echo old >"$root/var/opt/brivak/log/telemetry/agent.log.2.gz"
echo '{"QAXService":"x"}' >"$root/var/opt/brivak/telemetry/data/pending.json"

pkg -r telemetry-agent
[ ! -e "$root/opt/brivak/telemetry/bin/telemetry-agent" ] || fail "binary left after remove"
[ -f "$root/etc/logrotate.d/telemetry-agent" ] || fail "conffile gone before purge"

pkg -P telemetry-agent
[ ! -L "$root$wants" ] || fail "enablement link left after purge"
[ ! -L "$root/etc/systemd/system/telemetry-agent.service" ] || fail "mask left after purge"
[ ! -e "$root/etc/logrotate.d/telemetry-agent" ] || fail "logrotate snippet left after purge"
[ ! -e "$root/var/opt/brivak/log/telemetry" ] || fail "log dir left after purge: $(ls -A "$root/var/opt/brivak/log/telemetry")"
cmp -s "$dir/config" "$root$config" || fail "purge changed the agent configuration"
[ -f "$root/var/opt/brivak/telemetry/data/pending.json" ] || fail "purge deleted a service's data file"
echo "install ok"
