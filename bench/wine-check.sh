#!/usr/bin/env bash
# The checking stage of the Windows build under wine and of the Linux build,
# one after the other at each size, against one loopback farm, in a network,
# mount and pid namespace of its own with a wineserver started in there (it
# makes the Windows program's sockets). See bench/README.md.
#
# usage: bench/wine-check.sh LINUX-BUILD WINDOWS-BUILD [zulproxy_check_bench options]
# LINUX-BUILD holds bench/zulproxy_check_bench and bench/zulproxy_stage,
# WINDOWS-BUILD bench/zulproxy_stage.exe. Wine uses $WINEPREFIX (default:
# WINDOWS-BUILD/wine, made if missing). Needs root for the namespaces.
set -euo pipefail
linux=$(realpath "${1:?usage: wine-check.sh LINUX-BUILD WINDOWS-BUILD [options]}")
windows=$(realpath "${2:?usage: wine-check.sh LINUX-BUILD WINDOWS-BUILD [options]}")
shift 2
export WINEPREFIX=${WINEPREFIX:-$windows/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [[ "${ZULPROXY_BENCH_INSIDE:-}" != 1 ]]; then
  wineserver -k 2>/dev/null || true  # one of this prefix outside would make the sockets out there
  ZULPROXY_BENCH_INSIDE=1 exec unshare --net --mount --pid --fork --mount-proc -- \
    bash "${BASH_SOURCE[0]}" "$linux" "$windows" "$@"
fi

ip link set lo up
# Wine finds its server through a socket under /tmp/.wine-UID: a private one
# keeps any server outside out of reach.
wine_dir=/tmp/.wine-$(id -u)
mkdir -p "$wine_dir" "$WINEPREFIX"
mount -t tmpfs -o mode=700 tmpfs "$wine_dir"
# Every socket of the Windows stage is a descriptor of the wineserver.
ulimit -n "$(ulimit -Hn)"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
[[ -f "$WINEPREFIX/system.reg" ]] || wine wineboot -i >/dev/null 2>&1
server=$(pgrep -o wineserver)  # wineserver64 here
echo "wineserver: pid $server, open-file limit $(awk '/Max open files/ { print $4 }' "/proc/$server/limits")"
# HTTP proxies only: nothing here names the echo host, which SOCKS4 needs.
# The check bench's own stage, proxycheck, the reference and strace stay out.
"$linux/bench/zulproxy_check_bench" --sizes 500,2000 --socks 0 --stage 0 --peer 0 --reference 0 \
  --trace 0 --server-pid "$server" "$@" \
  --run "linux=$linux/bench/zulproxy_stage" \
  --run "wine=wine $windows/bench/zulproxy_stage.exe"
