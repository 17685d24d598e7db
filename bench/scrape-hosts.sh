#!/usr/bin/env bash
# Runs a command (scrape_bench --host ...) in tests/net/sandbox.sh's private
# network, with a hosts file that also maps the names the lists' certificate
# covers (kListHosts in nginx_lists.hpp) to 127.0.0.1, so libcurl looks them
# up as it looks up the real table's hosts, and nothing leaves loopback.
#   bash bench/scrape-hosts.sh build/bench/bench/scrape_bench --host raw.zulproxy.test
set -euo pipefail

if [[ "${1:-}" != --inside ]]; then
  exec bash "$(dirname "${BASH_SOURCE[0]}")/../tests/net/sandbox.sh" bash "${BASH_SOURCE[0]}" --inside "$@"
fi
shift
hosts=$(mktemp)
chmod 644 "$hosts"
trap 'rm -f "$hosts"' EXIT
{ cat /etc/hosts; echo '127.0.0.1 raw.zulproxy.test download.zulproxy.test api.zulproxy.test'; } >"$hosts"
# A mount namespace of its own, gone with the command, so nothing stays
# mounted over the sandbox's hosts file when the sandbox cleans up. The
# inner shell expands its own arguments.
# shellcheck disable=SC2016
unshare --mount --fork -- bash -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' _ "$hosts" "$@"
