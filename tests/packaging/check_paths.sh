#!/usr/bin/env bash
# The unit, the maintainer scripts and the logrotate snippet name the agent's own fixed paths:
# a path that moves in the agent but not here would leave the agent without write access to it.
#   check_paths.sh FIXED_PATHS_PROGRAM WORK
source "$(dirname "$0")/lib.sh"
program=$1 WORK=$2
deb=$(package_file)
dir=$(test_dir check_paths)
dpkg-deb -x "$deb" "$dir/root"
dpkg-deb -e "$deb" "$dir/control"

fixed() { "$program" | awk -v k="$1" '$1 == k { print $2 }'; }
config_dir=$(dirname "$(fixed agentConfig)")
log_dir=$(dirname "$(fixed logFile)")
data_dir=$(fixed dataDir)
data_dir=${data_dir%/}

unit="$dir/root/lib/systemd/system/telemetry-agent.service"
value() { sed -n "s/^$1=//p" "$unit"; }

# The unit starts the agent the package ships (beside it, the operator tool).
binary=$(cd "$dir/root" && find . -type f -perm -u+x -name telemetry-agent | sed 's/^\.//')
[ -n "$binary" ] || fail "the package ships no telemetry-agent"
[ "$(value ExecStart)" = "$binary" ] || fail "ExecStart=$(value ExecStart), package binary $binary"

# Writable: exactly the configuration, log and data directories.
printf '%s\n' "-$config_dir" "-$log_dir" "-$data_dir" | sort >"$dir/expected"
value ReadWritePaths | tr ' ' '\n' | sort >"$dir/writable"
diff -u "$dir/expected" "$dir/writable" || fail "ReadWritePaths differ from the agent's directories"

grep -q -F "make_dir $log_dir " "$dir/control/postinst" || fail "postinst does not make $log_dir"
grep -q -F "make_dir $data_dir " "$dir/control/postinst" || fail "postinst does not make $data_dir"
grep -q -F "config=$(fixed agentConfig)" "$dir/control/postinst" || fail "postinst names another configuration file"
grep -q -x -F "$(fixed logFile) {" "$dir/root/etc/logrotate.d/telemetry-agent" || fail "logrotate rotates another file"
echo "paths ok"
