#!/usr/bin/env bash
# Runs a command inside a private network and mount namespace: loopback is
# up, nothing else is reachable, and /etc/hosts is a file of our own that
# maps the echo endpoint's host and the test hosts to 127.0.0.1, and the
# resolver asks 127.0.0.1 for any other name. Exits 77,
# which CTest reads as "skipped", when namespaces cannot be made here.
set -euo pipefail

if [[ "${1:-}" != --inside ]]; then
  if ! unshare --net --mount true 2>/dev/null; then
    echo "sandbox: skipped, cannot create network and mount namespaces (needs root)" >&2
    exit 77
  fi
  # The sandbox's hosts file is mounted over /etc/hosts, which a minimal
  # system may lack: give it the standard one.
  [[ -e /etc/hosts ]] || printf '127.0.0.1 localhost\n::1 localhost\n' >/etc/hosts
  exec unshare --net --mount --fork -- bash "${BASH_SOURCE[0]}" --inside "$@"
fi
shift

ip link set lo up
hosts=$(mktemp)
# Readable by all: the proxy servers under test drop root before resolving.
chmod 644 "$hosts"
trap 'rm -f "$hosts"' EXIT
cat >"$hosts" <<'HOSTS'
127.0.0.1 localhost
127.0.0.1 httpbin.org
127.0.0.1 lists.test mirror.test
::1 localhost
HOSTS
# unshare --mount makes every mount private, so this is seen only in here.
mount --bind "$hosts" /etc/hosts
# Names the hosts file lacks go to 127.0.0.1:53, where a test may run a DNS
# server of its own; with none there, a look-up fails at once. Without a
# resolv.conf to cover, the resolver asks there anyway.
if [[ -e /etc/resolv.conf ]]; then
  resolv=$(mktemp)
  chmod 644 "$resolv"
  trap 'rm -f "$hosts" "$resolv"' EXIT
  echo 'nameserver 127.0.0.1' >"$resolv"
  mount --bind "$resolv" /etc/resolv.conf
fi
"$@"
