#!/usr/bin/env bash
# The package's files, modes and owners, its control fields, its dependencies and its maintainer
# scripts.
#   check_deb.sh WORK
source "$(dirname "$0")/lib.sh"
WORK=$1
deb=$(package_file)
dir=$(test_dir check_deb)

# Regular files and symbolic links only: "mode owner path".
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$dir/files"
cat >"$dir/expected" <<'LIST'
-rw-r--r-- root/root ./etc/logrotate.d/telemetry-agent
-rw-r--r-- root/root ./lib/systemd/system/telemetry-agent.service
-rw-r--r-- root/root ./usr/share/doc/telemetry-agent/README-operators.md
-rwxr-xr-x root/root ./opt/brivak/telemetry/bin/telemetry-agent
-rwxr-xr-x root/root ./opt/brivak/telemetry/bin/telemetry-agent-ctl
LIST
sort -o "$dir/expected" "$dir/expected"
diff -u "$dir/expected" "$dir/files" || fail "package files differ from the expected list"
# Every directory is root's and 0755; the agent's own directories are not shipped.
dpkg-deb --contents "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print; bad = 1 }
                                  END { exit bad }' || fail "directories with other modes or owners"
dpkg-deb --contents "$deb" | grep -q -E '\./(var|etc/opt)/' && fail "the package ships /var or /etc/opt entries"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = telemetry-agent ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ -n "$(field Version)" ] && [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] \
  || fail "Version, Maintainer and Description must be set"

# Depends names the package of every library that the binary links directly.
dpkg-deb -x "$deb" "$dir/root"
binary="$dir/root/opt/brivak/telemetry/bin/telemetry-agent"
depends=$(field Depends)
# One package name a line, versions and alternatives' bars dropped.
depends_names=$(sed -e 's/ *([^)]*)//g' -e 's/ *[,|] */\n/g' <<<"$depends")
# dpkg knows a library under /lib or /usr/lib, whichever its package ships (merged /usr).
package_of() {
  local real candidate
  real=$(realpath "$1")
  for candidate in "$1" "$real" "${real#/usr}" "/usr${real}"; do
    dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1 | grep . && return 0
  done
  return 1
}
for soname in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  path=$(ldd "$binary" | awk -v so="$soname" '$1 == so { print $3 }')
  [ -n "$path" ] || fail "$soname does not resolve"
  owner=$(package_of "$path") || fail "no package holds $path"
  grep -q -x -F "$owner" <<<"$depends_names" || fail "Depends ($depends) lacks $owner for $soname"
done

dpkg-deb -e "$deb" "$dir/control"
[ "$(cat "$dir/control/conffiles")" = /etc/logrotate.d/telemetry-agent ] || fail "conffiles: $(cat "$dir/control/conffiles")"
for script in postinst prerm postrm; do
  f="$dir/control/$script"
  [ -f "$f" ] || fail "$script missing"
  [ "$(stat -c %a "$f")" = 755 ] || fail "$script has mode $(stat -c %a "$f")"
  [ "$(head -n1 "$f")" = "#!/bin/sh" ] || fail "$script does not start with #!/bin/sh"
  sh -n "$f" || fail "$script: syntax errors"
done
echo "package ok: $(basename "$deb")"
