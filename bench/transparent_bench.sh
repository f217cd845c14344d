#!/usr/bin/env bash
# Transparent path against proxied path: requests/s and latency of plain HTTP
# (passed and blocked) and intercepted HTTPS through veltrisko-filter, reached
# (a) as the client's HTTP proxy and (b) through the "veltrisk" service's
# redirect to its transparent listener, against the origin reached directly.
#
#   bench/transparent_bench.sh [--seconds N] [--build DIR]
#
# --seconds  length of each load run (default 10)
# --build    build folder with bin/veltrisko-filter, bin/veltrisko-service and
#            bin/urlbase_b.dat.enc (default build/)
# Needs root (a network namespace of its own, the packet filter, a control
# group for the filter), wrk, openssl and g++. Everything runs inside the
# namespace: the origin at 10.214.0.2 (ports 80 and 443) on a veth pair,
# the filter, the service's watcher and the load generators; the namespace,
# the control group and the temporary folder are removed at the end.
# "cpu us/req" is the filter's own CPU time (user + system, all threads)
# over a run divided by the requests of that run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
seconds=10
build="$here/build"
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    *) sed -n '2,18p' "$0"; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "transparent_bench: needs root" >&2; exit 1; }
for p in wrk openssl g++ ip; do
  command -v "$p" >/dev/null || { echo "transparent_bench: $p is missing" >&2; exit 1; }
done
for f in veltrisko-filter veltrisko-service urlbase_b.dat.enc; do
  [ -e "$build/bin/$f" ] || { echo "transparent_bench: no $build/bin/$f" >&2; exit 1; }
done

origin=10.214.0.2
transparent_port=8422
ns="vt-bench-$$"
cgroot="$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)"
[ -n "$cgroot" ] || { echo "transparent_bench: no unified control-group hierarchy" >&2; exit 1; }
cgroup="$cgroot/vt-bench-$$"
work="$(mktemp -d /tmp/veltrisko-transparent-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  for _ in $(seq 50); do rmdir "$cgroup" 2>/dev/null && break; sleep 0.1; done
  rm -rf "$work"
}
trap cleanup EXIT
in_ns() { ip netns exec "$ns" "$@"; }

ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add vb0 type veth peer name vb1
ip -n "$ns" addr add 10.214.0.1/24 dev vb0
ip -n "$ns" addr add "$origin/24" dev vb1
ip -n "$ns" link set vb0 up
ip -n "$ns" link set vb1 up
mkdir "$cgroup"

build_bench_helpers "$work"
# A test root and the origin's certificate (its name and its address).
make_origin_certificate "$work" origin.test "DNS:origin.test,IP:$origin"

# Started without a subshell between: $! is the program itself.
ip netns exec "$ns" "$work/proxy_bench_origin" --listen "$origin:80" >/dev/null & pids+=($!)
ip netns exec "$ns" "$work/proxy_bench_origin" --listen "$origin:443" "$work/origin.pem" \
  "$work/origin.key" >/dev/null & pids+=($!)

wait_for() {  # what command...: at most 20 s
  local what="$1"; shift
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "transparent_bench: timed out waiting for $what" >&2
  for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}
status_of() { in_ns curl -q -s -o /dev/null -w '%{http_code}' --max-time 5 --noproxy '*' "$@"; }
wait_for "the origin" in_ns curl -q -sf --noproxy '*' -o /dev/null "http://$origin/1k"

# wrk: requests/s, p50 and p99 in ms, non-2xx, requests.
run_wrk() {  # conns url [proxy_port]
  local conns="$1" url="$2" proxy="${3:-}" threads=2 out
  [ "$conns" -lt 2 ] && threads=1
  if [ -n "$proxy" ]; then
    out="$(in_ns wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency \
      -s "$here/bench/proxy_bench_abs.lua" "http://127.0.0.1:$proxy/" -- "$url")"
  else
    out="$(in_ns wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$url")"
  fi
  wrk_figures <<<"$out"
}

vt_pid=""
cpu_ticks() { if [ -n "$vt_pid" ]; then cpu_ticks_of "$vt_pid"; else echo 0; fi; }
rows=()
row() {  # route what conns url [proxy]
  local t0 t1 cpu
  t0="$(cpu_ticks)"
  read -r rps p50 p99 _ total < <(run_wrk "$3" "$4" "${5:-}")
  t1="$(cpu_ticks)"
  cpu="$(cpu_us_per_req "$t0" "$t1" "$total")"
  [ -z "$vt_pid" ] && cpu=""
  rows+=("| $1 | $2 | $3 | $rps | $p50 | $p99 | $cpu |")
}

# 1. Direct, before anything redirects.
for conns in 1 64; do row direct passed "$conns" "http://$origin/1k"; done

# 2. The filter in its own control group (the service leaves that group's
# connections alone), wrk and the HTTPS client as filtered programs, the test
# root as its upstream trust; then the service's watcher.
mkdir -p "$work/home" "$work/config" "$work/run" "$work/program" "$work/state"
cp "$build/bin/urlbase_b.dat.enc" "$work/program/"
printf '/veltrisko-bench-ad/*#' >"$work/program/urlbase_b_user.dat"
vt_port=18421
# It joins the group before it enters the namespace, where /sys is the
# namespace's own.
sh -c 'echo $$ > "$0"; exec "$@"' "$cgroup/cgroup.procs" ip netns exec "$ns" \
  env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" \
  SSL_CERT_FILE="$work/ca.pem" "$build/bin/veltrisko-filter" --enable --set "proxy_port=$vt_port" \
  --set "transparent_port=$transparent_port" --set "extra_browsers=wrk;proxy_bench_client;curl" \
  --program-folder "$work/program" >"$work/veltrisko.log" 2>&1 & vt_pid=$!; pids+=($vt_pid)
wait_for "the filter" grep -q "^Transparent port: $transparent_port" "$work/veltrisko.log"
ip netns exec "$ns" "$build/bin/veltrisko-service" watch --port "$transparent_port" --state-dir "$work/state" \
  >"$work/service.log" 2>&1 & pids+=($!)
redirected() { [ "$(status_of "http://$origin/veltrisko-bench-ad/x.gif")" = 204 ]; }
wait_for "the redirect" redirected

# 3. The same load through the filter as a proxy and through the redirect.
for conns in 1 64; do
  row proxied passed "$conns" "http://$origin/1k" "$vt_port"
  row transparent passed "$conns" "http://$origin/1k"
  row proxied blocked "$conns" "http://$origin/veltrisko-bench-ad/x.gif" "$vt_port"
  row transparent blocked "$conns" "http://$origin/veltrisko-bench-ad/x.gif"
done

echo "| route | URL | conns | requests/s | p50 ms | p99 ms | cpu us/req |"
echo "|---|---|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"

echo
echo "| intercepted HTTPS | mode | conns | requests/s | errors | cpu us/req |"
echo "|---|---|---:|---:|---:|---:|"
for mode in keepalive new; do
  for route in proxied transparent; do
    if [ "$route" = proxied ]; then
      via="$vt_port"; authority="$origin:443"
    else
      via="direct:$origin"; authority="origin.test:443"
    fi
    t0="$(cpu_ticks)"
    r="$(in_ns "$work/proxy_bench_client" "$via" "$authority" /1k 16 "$seconds" "$mode")"
    t1="$(cpu_ticks)"
    read -r rps errors _ total < <(client_figures <<<"$r")
    echo "| $route | $mode | 16 | $rps | $errors | $(cpu_us_per_req "$t0" "$t1" "$total") |"
  done
done
kill -USR1 "$vt_pid"; sleep 0.5
grep Counters "$work/veltrisko.log" | tail -1
