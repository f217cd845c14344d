#!/usr/bin/env bash
# Proxy benchmark: requests/s and latency of plain HTTP through veltrisko-filter
# (passed and blocked URLs) against a loopback origin reached directly, and
# through privoxy, squid and mitmproxy as anchors; requests/s of intercepted
# HTTPS (keep-alive and a new connection per request) against mitmproxy; the
# filter's memory (RSS) over a longer run. Everything on 127.0.0.1.
#
#   bench/proxy_bench.sh [--seconds N] [--memory-seconds N] [--build DIR] [--no-anchors]
#
# --seconds        length of each load run (default 10)
# --memory-seconds length of the memory run (default 60; 600 for the note)
# --build          build folder with bin/veltrisko-filter and bin/urlbase_b.dat.enc
#                  (default build/, built here when missing)
# --no-anchors     veltrisko-filter and the direct route only: privoxy, squid and
#                  mitmproxy are neither installed nor run
# Needs wrk, openssl and g++; installs privoxy, squid and mitmproxy from Debian
# when missing (their services are stopped; the script runs its own copies).
# "cpu us/req" is the filter's own CPU time (user + system, all threads) over a
# run divided by the requests of that run: the figure that a busy machine
# disturbs least.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
seconds=10
memory_seconds=60
build="$here/build"
anchors=(privoxy squid mitmproxy)
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --memory-seconds) memory_seconds="$2"; shift 2 ;;
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --no-anchors) anchors=(); shift ;;
    *) sed -n '2,22p' "$0"; exit 2 ;;
  esac
done

missing=()
has_anchor() { [[ " ${anchors[*]} " == *" $1 "* ]]; }
for p in "${anchors[@]}" wrk; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >&2
fi
for s in "${anchors[@]}"; do  # the packages' own services are not part of the run
  service "$s" stop >/dev/null 2>&1 || true
done

if [ ! -x "$build/bin/veltrisko-filter" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
  cmake --build "$build" --target veltrisko-filter veltrisko-rules >&2
fi

work="$(mktemp -d /tmp/veltrisko-proxy-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2; exit 1
}

# Helpers: the origin and the HTTPS load client.
build_bench_helpers "$work"
# A test root and the origin's certificate (localhost, 127.0.0.1).
make_origin_certificate "$work" localhost "DNS:localhost,IP:127.0.0.1"

"$work/proxy_bench_origin" >"$work/origin.port" & pids+=($!)
"$work/proxy_bench_origin" "$work/origin.pem" "$work/origin.key" >"$work/tls.port" & tls_pid=$!
pids+=("$tls_pid")
sleep 0.5
origin="$(cat "$work/origin.port")"
tls_origin="$(cat "$work/tls.port")"

# veltrisko-filter with the default rule base and one bench rule, wrk and the
# HTTPS client as filtered programs, the test root as its upstream trust.
mkdir -p "$work/home" "$work/config" "$work/run" "$work/program"
cp "$build/bin/urlbase_b.dat.enc" "$work/program/"
printf '/veltrisko-bench-ad/*#' >"$work/program/urlbase_b_user.dat"
vt_port="$(free_port)"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" \
  SSL_CERT_FILE="$work/ca.pem" "$build/bin/veltrisko-filter" --enable \
  --set "proxy_port=$vt_port" --set "transparent_port=$(free_port)" \
  --set "extra_browsers=wrk;proxy_bench_client" \
  --program-folder "$work/program" >"$work/veltrisko.log" 2>&1 & vt_pid=$!; pids+=($vt_pid)

ports=("$vt_port")
if has_anchor privoxy; then
privoxy_port="$(free_port)"; ports+=("$privoxy_port")
printf 'listen-address 127.0.0.1:%s\nconfdir %s\nlogdir %s\nkeep-alive-timeout 300\n' \
  "$privoxy_port" "$work" "$work" >"$work/privoxy.conf"
privoxy --no-daemon "$work/privoxy.conf" >/dev/null 2>&1 & pids+=($!)
fi

if has_anchor squid; then
squid_port="$(free_port)"; ports+=("$squid_port")
cat >"$work/squid.conf" <<CONF
http_port 127.0.0.1:$squid_port
http_access allow all
cache deny all
access_log none
cache_log $work/squid-cache.log
pid_filename $work/squid.pid
coredump_dir $work
workers 1
CONF
squid -N -f "$work/squid.conf" >/dev/null 2>&1 & pids+=($!)
fi

if has_anchor mitmproxy; then
mitm_port="$(free_port)"; ports+=("$mitm_port")
HOME="$work/home" mitmdump --listen-host 127.0.0.1 --listen-port "$mitm_port" -q \
  --set confdir="$work/mitm" --set ssl_verify_upstream_trusted_ca="$work/ca.pem" \
  >/dev/null 2>&1 & pids+=($!)
fi

for p in "${ports[@]}"; do wait_port "$p"; done

# The filter's CPU time in clock ticks (user + system of all its threads).
cpu_ticks() { cpu_ticks_of "$vt_pid"; }

# wrk: requests/s, p50 and p99 in ms.
run_wrk() {  # conns url [proxy_port]
  local conns="$1" url="$2" proxy="${3:-}" threads=2 out
  [ "$conns" -lt 2 ] && threads=1
  if [ -n "$proxy" ]; then
    out="$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -s "$here/bench/proxy_bench_abs.lua" \
      "http://127.0.0.1:$proxy/" -- "$url")"
  else
    out="$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$url")"
  fi
  wrk_figures <<<"$out"
}

echo "| route | URL | conns | body | requests/s | p50 ms | p99 ms | cpu us/req |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
row() {  # route what conns body url [proxy]
  local t0 t1 cpu=""
  t0="$(cpu_ticks)"
  read -r rps p50 p99 non2xx total < <(run_wrk "$3" "$5" "${6:-}")
  t1="$(cpu_ticks)"
  [ "$1" = veltrisko ] && cpu="$(cpu_us_per_req "$t0" "$t1" "$total")"
  echo "| $1 | $2 | $3 | $4 | $rps | $p50 | $p99 | $cpu |"
}
for conns in 1 64; do
  for body in 1k 100k; do
    url="http://127.0.0.1:$origin/$body"
    row direct passed "$conns" "$body" "$url"
    row veltrisko passed "$conns" "$body" "$url" "$vt_port"
    if has_anchor privoxy; then row privoxy passed "$conns" "$body" "$url" "$privoxy_port"; fi
    if has_anchor squid; then row squid passed "$conns" "$body" "$url" "$squid_port"; fi
    if has_anchor mitmproxy; then row mitmproxy passed "$conns" "$body" "$url" "$mitm_port"; fi
  done
  row veltrisko blocked "$conns" "204" "http://127.0.0.1:$origin/veltrisko-bench-ad/x.gif" "$vt_port"
done

echo
echo "| intercepted HTTPS | URL | mode | conns | requests/s | errors | resumed | cpu us/req |"
echo "|---|---|---|---:|---:|---:|---:|---:|"
https_routes=(veltrisko)
if has_anchor mitmproxy; then https_routes+=(mitmproxy); fi
# "new": a new connection and a full handshake per request; "resume": a new
# connection offering the previous one's session, as a browser coming back;
# blocked: every request is answered with the 204, which ends its connection.
for run in "passed keepalive" "passed new" "passed resume" "blocked new"; do
  read -r what mode <<<"$run"
  path=/1k; [ "$what" = blocked ] && path=/veltrisko-bench-ad/x.gif
  for name in "${https_routes[@]}"; do
    [ "$name" = mitmproxy ] && [ "$what" = blocked ] && continue
    port="$vt_port"; [ "$name" = mitmproxy ] && port="$mitm_port"
    t0="$(cpu_ticks)"
    r="$("$work/proxy_bench_client" "$port" "localhost:$tls_origin" "$path" 16 "$seconds" "$mode")"
    t1="$(cpu_ticks)"
    read -r rps errors resumed total < <(client_figures <<<"$r")
    cpu=""; [ "$name" = veltrisko ] && cpu="$(cpu_us_per_req "$t0" "$t1" "$total")"
    echo "| $name | $what | $mode | 16 | $rps | $errors | $resumed | $cpu |"
  done
done
# What one TLS handshake costs this machine's TLS library alone: the client
# straight at the TLS origin (same certificate key type as the filter's
# leaves), the origin's CPU per request. The filter's new-connection rows
# cannot go below it.
for mode in new resume; do
  t0="$(cpu_ticks_of "$tls_pid")"
  r="$("$work/proxy_bench_client" direct:127.0.0.1 "localhost:$tls_origin" /1k 16 "$seconds" "$mode")"
  t1="$(cpu_ticks_of "$tls_pid")"
  read -r rps errors resumed total < <(client_figures <<<"$r")
  echo "| TLS origin alone (its own CPU) | passed | $mode | 16 | $rps | $errors | $resumed | $(cpu_us_per_req "$t0" "$t1" "$total") |"
done

# Memory: passed and blocked load together for --memory-seconds, RSS sampled.
echo
rss() { awk '/VmRSS/ { print $2 }' "/proc/$vt_pid/status"; }
echo "veltrisko-filter RSS before the memory run: $(rss) KiB"
wrk -t1 -c32 -d"${memory_seconds}s" -s "$here/bench/proxy_bench_abs.lua" "http://127.0.0.1:$vt_port/" \
  -- "http://127.0.0.1:$origin/1k" >/dev/null & w1=$!
wrk -t1 -c32 -d"${memory_seconds}s" -s "$here/bench/proxy_bench_abs.lua" "http://127.0.0.1:$vt_port/" \
  -- "http://127.0.0.1:$origin/veltrisko-bench-ad/x.gif" >/dev/null & w2=$!
"$work/proxy_bench_client" "$vt_port" "localhost:$tls_origin" /1k 4 "$memory_seconds" new >/dev/null & w3=$!
samples=()
step=$(( memory_seconds / 10 )); [ "$step" -lt 1 ] && step=1
for _ in $(seq 10); do sleep "$step"; samples+=("$(rss)"); done
wait "$w1" "$w2" "$w3" || true
echo "RSS samples (KiB, every ${step}s under load): ${samples[*]}"
echo "RSS after the run: $(rss) KiB"
kill -USR1 "$vt_pid"; sleep 0.5
grep Counters "$work/veltrisko.log" | tail -1
