#!/usr/bin/env bash
# Whole runs of the real, unmodified program against a private copy of its
# internet. In a network, mount and pid namespace of its own: /etc/hosts
# points the source hosts and the echo endpoint's host at local servers, a
# CA bundle with our throw-away authority is mounted over the system's, and
# the listed proxies are real proxy servers and purpose-built peers.
#
# usage: tests/e2e/run.sh PATH-TO-zulproxy
# Exits 77 (skipped) where namespaces cannot be made (it needs root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$(realpath "${1:?usage: run.sh PATH-TO-zulproxy}")

if [[ "${ZULPROXY_E2E_INSIDE:-}" != 1 ]]; then
  if ! unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
    echo "e2e: skipped, cannot create network, mount and pid namespaces (needs root)" >&2
    exit 77
  fi
  ZULPROXY_E2E_INSIDE=1 exec unshare --net --mount --pid --fork --mount-proc -- \
    bash "${BASH_SOURCE[0]}" "$@"
fi

# Here we are pid 1 of the namespace: whatever is left when we exit ends with us.
work=$(mktemp -d /tmp/zulproxy-e2e.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  local status=$?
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

python3 - "$expected" >"$work/hosts" <<'PY'
import json, sys
w = json.load(open(sys.argv[1]))
print("127.0.0.1 localhost")
for host, addr in w["hosts"].items():
    print(addr, host)
print(w["echo"][1], w["echo"][0])
PY
mount --bind "$work/hosts" /etc/hosts

log "certificates made after ${SECONDS}s"
# --- servers and proxies, each started here and stopped by its PID
nginx -p "$world" -c "$world/nginx.conf" -g 'daemon off;' &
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
proxy_addr() { python3 -c 'import json,sys; print(*json.load(open(sys.argv[1]))["proxies"][sys.argv[2]])' "$expected" "$1"; }

read -r a p < <(proxy_addr tinyproxy); tinyproxy_conf "$a" "$p" tinyproxy
read -r a p < <(proxy_addr tinyproxy-in-socks5-lists); tinyproxy_conf "$a" "$p" tinyproxy2
read -r a p < <(proxy_addr microsocks); microsocks -i "$a" -p "$p" >>"$world/microsocks.log" 2>&1 &
pids+=($!)
read -r a p < <(proxy_addr microsocks-in-http-lists); microsocks -i "$a" -p "$p" >>"$world/microsocks2.log" 2>&1 &
pids+=($!)
read -r a p < <(proxy_addr dante)
cat >"$work/danted.conf" <<CONF
logoutput: $world/danted.log
internal: $a port = $p
external: lo
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }
CONF
danted -f "$work/danted.conf" -p "$work/danted.pid" 2>>"$world/danted.log" &
pids+=($!)

peer_args=()
for role in socks4-only silent html-200 forbidden socks5-refuses; do
  read -r a p < <(proxy_addr "$role")
  peer_args+=("$role=$a:$p")
done
coproc PEERS { exec python3 "$here/peers.py" "${peer_args[@]}" 2>>"$world/peers.log"; }
pids+=($PEERS_PID)
read -r -t 20 ready <&"${PEERS[0]}" || true
[[ "${ready:-}" == READY ]] || { log "peers did not start"; exit 1; }

# Every listener up within a bounded wait.
wait_port() {
  local deadline=$((SECONDS + 20))
  until (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; do
    ((SECONDS < deadline)) || { log "nothing listens on $1:$2"; exit 1; }
    sleep 0.1
  done
}
for host_addr in 127.0.0.10 127.0.0.11 127.0.0.12; do wait_port "$host_addr" 443; done
wait_port 127.0.0.20 80
for role in tinyproxy tinyproxy-in-socks5-lists microsocks microsocks-in-http-lists dante; do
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
    timeout 120 "$bin" >"$work/out-$choice-$threads.txt" 2>"$work/err-$choice-$threads.txt") || status=$?
  if pgrep -x zulproxy >/dev/null; then log "a zulproxy process outlived its run"; failed=1; fi
  if python3 "$here/check_run.py" "$expected" "$code" "$timeout" "$threads" "$dir" \
      "$work/out-$choice-$threads.txt" "$status"; then
    log "piped run: protocol $choice ($code), $timeout ms, $threads threads: ok ($((SECONDS - started)) s)"
  else
    log "piped run: protocol $choice ($code) failed after $((SECONDS - started)) s"
    failed=1
  fi
}

log "world ready after ${SECONDS}s"
if [[ -n "${ZULPROXY_E2E_DEBUG_CMD:-}" ]]; then bash -c "$ZULPROXY_E2E_DEBUG_CMD"; exit 0; fi
piped_run 1 1500 50
[[ -n "${ZULPROXY_E2E_ONE:-}" ]] || piped_run 2 1000 1
[[ -n "${ZULPROXY_E2E_ONE:-}" ]] || piped_run 3 1000 500
[[ -n "${ZULPROXY_E2E_ONE:-}" ]] || piped_run 4 2000 7

exit "$failed"
