#!/usr/bin/env bash
# Runs a command inside the sandbox world: a private mount, network and PID namespace where the agent's fixed paths
# are fresh temporary file systems, /etc/hosts is private and only loopback exists. Nothing of the host changes.
#
#   tests/world/world.sh COMMAND [ARGS…]
#
# Without root the command runs as it is, without AGENT_WORLD set, and tests that need the world skip.
set -euo pipefail

if [ "$(id -u)" -ne 0 ] || [ "${AGENT_WORLD:-}" = 1 ]; then
  exec "$@"
fi

exec unshare --mount --net --pid --fork --mount-proc --kill-child=SIGKILL \
  bash -c '
set -euo pipefail
mount --make-rprivate /
# /mnt exists on every host; mounting over it here hides nothing outside the world.
scratch=/mnt
mount -t tmpfs -o mode=0755 world "$scratch"
# Overlays keep /etc, /var and /opt readable while letting the world add what the host lacks.
for top in etc var opt; do
  mkdir -p "$scratch/$top/upper" "$scratch/$top/work"
  mount -t overlay overlay -o "lowerdir=/$top,upperdir=$scratch/$top/upper,workdir=$scratch/$top/work" "/$top"
done
for d in /etc/opt/brivak /var/opt/brivak /opt/brivak /etc/ssl/servercerts; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 world "$d"
done
mount -t tmpfs -o mode=1777 world /tmp
printf "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n" > /etc/hosts
ip link set lo up
export AGENT_WORLD=1
exec "$@"
' world "$@"
