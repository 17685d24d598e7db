#!/usr/bin/env bash
# Whole runs of the real, unmodified program against a private copy of its
# internet. In a network, mount and pid namespace of its own: /etc/hosts
# points the source hosts and the echo endpoint's host at local servers, a
# CA bundle with our throw-away authority is mounted over the system's, and
# the listed proxies are real proxy servers and purpose-built peers.
#
# usage: tests/e2e/run.sh PATH-TO-zulproxy
# A path ending in .exe is the Windows build: it runs under wine, with the
# prefix $WINEPREFIX (default: the folder "wine" beside the .exe, made if
# missing) and a wineserver of its own started inside the namespace.
# With ZULPROXY_E2E_KEEP set, the work folder (world, transcripts, logs) stays.
# Exits 77 (skipped) where namespaces cannot be made (it needs root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$(realpath "${1:?usage: run.sh PATH-TO-zulproxy}")
if [[ $bin == *.exe ]]; then
  run=(wine "$bin")
  process=zulproxy.exe  # the name wine gives the process
  export WINEPREFIX=${WINEPREFIX:-$(dirname "$bin")/wine} WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml="
else
  run=("$bin")
  process=zulproxy
fi
wine_console=

if [[ "${ZULPROXY_E2E_INSIDE:-}" != 1 ]]; then
  if ! unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
    echo "e2e: skipped, cannot create network, mount and pid namespaces (needs root)" >&2
    exit 77
  fi
  # Our hosts file is mounted over /etc/hosts, which a minimal system may
  # lack: give it the standard one.
  [[ -e /etc/hosts ]] || printf '127.0.0.1 localhost\n::1 localhost\n' >/etc/hosts
  # A wineserver of this prefix outside would make the sockets out there.
  if [[ $process == *.exe ]]; then wineserver -k 2>/dev/null || true; fi
  ZULPROXY_E2E_INSIDE=1 exec unshare --net --mount --pid --fork --mount-proc -- \
    bash "${BASH_SOURCE[0]}" "$@"
fi

# Here we are pid 1 of the namespace: whatever is left when we exit ends with us.
work=$(mktemp -d /tmp/zulproxy-e2e.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  local status=$?
  if [[ $process == *.exe ]]; then wineserver -k 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ $status -ne 0 && -d "$work/world" ]]; then
    echo "e2e: daemon logs:" >&2
    tail -n 20 "$work"/world/*.log 2>/dev/null >&2 || true
  fi
  if [[ -n "${ZULPROXY_E2E_KEEP:-}" ]]; then log "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT

log() { printf 'e2e: %s\n' "$*" >&2; }

log "building the world"
ip link set lo up
if [[ $process == *.exe ]]; then
  # Every socket of a Windows program under wine is made by its wineserver,
  # so one must run in here. Wine finds its server through a socket under
  # /tmp/.wine-UID; a private one keeps any server outside out of reach.
  wine_dir=/tmp/.wine-$(id -u)
  mkdir -p "$wine_dir"
  mount -t tmpfs -o mode=700 tmpfs "$wine_dir"
  mkdir -p "$WINEPREFIX"
  wineserver -p  # stays up until cleanup, so each run starts warm
  wine_console=1
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    log "creating the wine prefix"
    wine wineboot -i >/dev/null 2>&1
  fi
fi
world="$work/world"
mkdir -p "$world"
python3 "$here/world.py" "$here/../../src/scrape/source_table.cpp" "$world"
expected="$world/expected.json"

# --- certificates: a throw-away authority and one certificate for the hosts
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=zulproxy e2e throw-away CA" 2>/dev/null
openssl req "${ec[@]}" -keyout "$world/server.key" -out "$work/server.csr" \
  -subj "/CN=raw.githubusercontent.com" 2>/dev/null
echo "subjectAltName=DNS:api.proxyscrape.com,DNS:www.proxy-list.download,DNS:raw.githubusercontent.com" \
  >"$work/san.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$world/server.pem" -days 2 -extfile "$work/san.cnf" 2>/dev/null

system_bundle=/etc/ssl/certs/ca-certificates.crt
[[ -f $system_bundle ]] || { log "no system CA bundle at $system_bundle"; exit 1; }
cat "$system_bundle" "$work/ca.pem" >"$work/bundle.pem"
mount --bind "$work/bundle.pem" "$system_bundle"

mount --bind "$world/hosts" /etc/hosts
if [[ $process == *.exe ]]; then
  # The program looks names up as Windows does, in Windows' own hosts file,
  # which wine keeps in the prefix: the world's there too.
  wine_hosts="$WINEPREFIX/drive_c/windows/system32/drivers/etc/hosts"
  mkdir -p "$(dirname "$wine_hosts")"
  [[ -e $wine_hosts ]] || : >"$wine_hosts"
  mount --bind "$world/hosts" "$wine_hosts"
fi

log "certificates made after ${SECONDS}s"
# --- servers and proxies, each started here and stopped by its PID
# -e: nginx opens its built-in error log path before it reads the configuration.
nginx -p "$world" -c "$world/nginx.conf" -e "$world/nginx-error.log" -g 'daemon off;' &
pids+=($!)

tinyproxy_conf() {  # ADDR PORT NAME
  cat >"$work/$3.conf" <<CONF
Port $2
Listen $1
Timeout 30
MaxClients 200
LogLevel Error
Allow 127.0.0.0/8
DisableViaHeader Yes
CONF
  # tinyproxy drops root for "nobody" when it has no User line; the log goes to stderr.
  tinyproxy -d -c "$work/$3.conf" 2>>"$world/$3.log" &
  pids+=($!)
}
declare -A proxies
while read -r name address port; do proxies[$name]="$address $port"; done <"$world/proxies.txt"
proxy_addr() { echo "${proxies[$1]}"; }

read -r a p < <(proxy_addr tinyproxy); tinyproxy_conf "$a" "$p" tinyproxy
read -r a p < <(proxy_addr tinyproxy-in-socks5-lists); tinyproxy_conf "$a" "$p" tinyproxy2
read -r a p < <(proxy_addr microsocks); microsocks -i "$a" -p "$p" >>"$world/microsocks.log" 2>&1 &
pids+=($!)
read -r a p < <(proxy_addr microsocks-in-http-lists); microsocks -i "$a" -p "$p" >>"$world/microsocks2.log" 2>&1 &
pids+=($!)
# hpsockd (SOCKS4 and SOCKS5) detaches itself: its processes are children of
# this pid 1 then, and end with the namespace.
read -r a p < <(proxy_addr hpsockd)
mkdir -p "$work/hpsockd"
chmod 777 "$work/hpsockd"
cat >"$work/hpsockd.conf" <<CONF
daemon {
  listen-address { $a; };
  port $p;
  directory "$work/hpsockd";
  negotiate-file "negotiate";
  user "nobody";
};
route { { default 127.0.0.1 }; };
method-list {
  { number 0; name "noAuth"; internal; flags 0; };
  { number 254; name "v4"; internal; flags 0; };
};
client-method { { src { 127/8; }; method { "v4"; "noAuth"; }; }; };
client {
  permit connect { src { 127/8; }; };
  deny { };
};
CONF
hpsockd -c "$work/hpsockd.conf" >>"$world/hpsockd.log" 2>&1 || { log "hpsockd did not start"; exit 1; }

peer_args=()
for role in socks4-only silent html-200 forbidden socks5-refuses; do
  read -r a p < <(proxy_addr "$role")
  peer_args+=("$role=$a:$p")
done
coproc PEERS { exec python3 "$here/peers.py" "${peer_args[@]}" 2>>"$world/peers.log"; }
pids+=($PEERS_PID)
read -r -t 60 ready <&"${PEERS[0]}" || true
[[ "${ready:-}" == READY ]] || { log "peers did not start"; exit 1; }

# Every listener up within a bounded wait.
wait_port() {
  local deadline=$((SECONDS + 60))
  until (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; do
    ((SECONDS < deadline)) || { log "nothing listens on $1:$2"; exit 1; }
    sleep 0.1
  done
}
for host_addr in 127.0.0.10 127.0.0.11 127.0.0.12; do wait_port "$host_addr" 443; done
wait_port 127.0.0.20 80
for role in tinyproxy tinyproxy-in-socks5-lists microsocks microsocks-in-http-lists hpsockd; do
  read -r a p < <(proxy_addr "$role"); wait_port "$a" "$p"
done

codes=([1]=http [2]=socks4 [3]=socks5 [4]=all)
failed=0

# One run with answers piped in: CHOICE TIMEOUT THREADS
piped_run() {
  local choice=$1 timeout=$2 threads=$3 code=${codes[$1]}
  local dir="$work/run-$choice-$threads"
  mkdir -p "$dir"
  echo stale >"$dir/success.txt"
  local status=0 started=$SECONDS
  (cd "$dir" && printf '%s\n%s\n%s\n\n' "$timeout" "$choice" "$threads" |
    timeout 300 "${run[@]}" >"$work/out-$choice-$threads.txt" 2>"$work/err-$choice-$threads.txt") || status=$?
  if pgrep -x "$process" >/dev/null; then log "a zulproxy process outlived its run"; failed=1; fi
  if python3 "$here/check_run.py" "$expected" "$code" "$timeout" "$threads" "$dir" \
      "$work/out-$choice-$threads.txt" "$status"; then
    log "piped run: protocol $choice ($code), $timeout ms, $threads threads: ok ($((SECONDS - started)) s)"
  else
    log "piped run: protocol $choice ($code) failed after $((SECONDS - started)) s"
    failed=1
  fi
}

log "world ready after ${SECONDS}s"
# One run at a real terminal: tmux, answers typed, the screen read back.
terminal_run() {
  local choice=$1 timeout=$2 threads=$3 code=${codes[$1]}
  local dir="$work/tty-$choice" started=$SECONDS
  # Named after the work folder: each run is pid 1 of its own namespace, and
  # the servers of runs side by side share /tmp.
  local tm=(tmux -L "zulproxy-e2e-${work##*.}" -f /dev/null)
  mkdir -p "$dir"
  "${tm[@]}" new-session -d -x 110 -y 60 -s run \
    "cd '$dir' && ${run[*]@Q}; echo \$? >'$work/tty-status'"
  "${tm[@]}" set-option -t run remain-on-exit off >/dev/null
  wait_screen() {  # TEXT SECONDS
    local deadline=$((SECONDS + $2))
    until "${tm[@]}" capture-pane -p -t run 2>/dev/null | grep -qF -- "$1"; do
      ((SECONDS < deadline)) || { log "terminal run: no '$1' on screen"; return 1; }
      sleep 0.2
    done
  }
  local ok=1
  wait_screen "Enter timeout in milliseconds" 60 || ok=0
  "${tm[@]}" send-keys -t run "$timeout" Enter
  wait_screen "Select protocol" 60 || ok=0
  "${tm[@]}" send-keys -t run "$choice" Enter
  wait_screen "Enter thread count" 60 || ok=0
  "${tm[@]}" send-keys -t run "$threads" Enter
  wait_screen "to exit..." 300 || ok=0
  "${tm[@]}" capture-pane -p -J -S - -t run >"$work/tty-screen.txt" 2>/dev/null || ok=0
  "${tm[@]}" capture-pane -p -e -t run >"$work/tty-colour.txt" 2>/dev/null || ok=0
  "${tm[@]}" send-keys -t run Enter
  local deadline=$((SECONDS + 60))
  while [[ ! -s "$work/tty-status" ]] && ((SECONDS < deadline)); do sleep 0.2; done
  "${tm[@]}" kill-server 2>/dev/null || true
  local status
  status=$(cat "$work/tty-status" 2>/dev/null || echo none)
  if pgrep -x "$process" >/dev/null; then log "a zulproxy process outlived its terminal run"; ok=0; fi
  if ! grep -q $'\e\[' "$work/tty-colour.txt"; then log "terminal run: no colour on a terminal"; ok=0; fi
  if [[ $ok == 1 ]] && python3 "$here/check_run.py" "$expected" "$code" "$timeout" "$threads" \
      "$dir" "$work/tty-screen.txt" "$status" --screen ${wine_console:+--wine}; then
    log "terminal run: protocol $choice ($code), $timeout ms, $threads threads: ok ($((SECONDS - started)) s)"
  else
    log "terminal run failed"
    failed=1
  fi
}

# A run killed in the middle of checking: what is in success.txt is whole
# lines of working proxies.
killed_run() {
  local dir="$work/killed" started=$SECONDS
  mkdir -p "$dir"
  (cd "$dir" && exec "${run[@]}" < <(printf '60000\n4\n1\n\n'; sleep 300) >"$work/killed-out.txt" 2>&1) &
  local pid=$!
  local deadline=$((SECONDS + 300))
  until [[ -s "$dir/success.txt" ]] || ((SECONDS >= deadline)) || ! kill -0 "$pid" 2>/dev/null; do
    sleep 0.02
  done
  local alive=0
  if kill -0 "$pid" 2>/dev/null && ! grep -qa "to exit" "$work/killed-out.txt"; then alive=1; fi
  # By its PID: under wine too, the process started is the program itself.
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if pgrep -x "$process" >/dev/null; then log "killed run: a zulproxy process outlived the kill"; failed=1; fi
  if [[ $alive != 1 ]]; then
    log "killed run: the run was over before it could be killed mid-check"
    failed=1
    return
  fi
  if python3 - "$expected" "$dir/success.txt" <<'PY'
import json, sys
working = json.load(open(sys.argv[1]))["expected"]["all"]["working"]
data = open(sys.argv[2], "rb").read()
lines = data.split(b"\n")
assert data and data.endswith(b"\n"), "success.txt ends mid-line: %r" % data[-40:]
for line in lines[:-1]:
    assert line.decode() in working, "%r is not a working proxy" % line
print("e2e: killed run: %d whole line(s) of working proxies" % (len(lines) - 1), file=sys.stderr)
PY
  then
    log "killed run: ok ($((SECONDS - started)) s)"
  else
    failed=1
  fi
}

# A run in a folder that cannot take its files, a read-only bind mount, a
# tmpfs with no free block, or one with a single free block that
# success.txt fills before the result files come: said out loud, nothing
# lost, exit status 1.
broken_run() {  # KIND
  local kind=$1 dir="$work/broken-$1" started=$SECONDS
  mkdir -p "$dir"
  case $kind in
    read-only) mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir" ;;
    full) mount -t tmpfs -o size=4k tmpfs "$dir" && head -c 4096 /dev/zero >"$dir/filler" ;;
    part-way) mount -t tmpfs -o size=8k tmpfs "$dir" && head -c 4096 /dev/zero >"$dir/filler" ;;
  esac
  local status=0
  (cd "$dir" && printf '10000\n4\n50\n\n' |
    timeout 300 "${run[@]}" >"$work/broken-$kind.txt" 2>"$work/broken-$kind-err.txt") || status=$?
  if pgrep -x "$process" >/dev/null; then log "a zulproxy process outlived its run"; failed=1; fi
  if python3 "$here/check_broken_run.py" "$expected" "$kind" "$dir" "$work/broken-$kind.txt" "$status"; then
    log "$kind folder: ok ($((SECONDS - started)) s)"
  else
    log "$kind folder failed after $((SECONDS - started)) s"
    failed=1
  fi
  umount "$dir"
}

# Time-outs far above what any working proxy here needs, on a busy machine
# or under wine too; the silent peer holds each run that lists it (http and
# all) for one time-out.
piped_run 1 10000 50
piped_run 2 8000 1
piped_run 3 8000 500
piped_run 4 12000 7
terminal_run 4 10000 100
killed_run
broken_run read-only
broken_run full
broken_run part-way

exit "$failed"
