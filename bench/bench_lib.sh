# Shell helpers shared by the proxy benchmarks (sourced, not run).

# Reads wrk --latency output on standard input; prints
# "requests/s p50_ms p99_ms non-2xx requests".
wrk_figures() {
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /requests in/ { total = $1 }
    /Requests\/sec/ { rps = $2 }
    $1 == "50.000%" || $1 == "50%" { p50 = ms($2) }
    $1 == "99.000%" || $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { non2xx = $NF }
    END { printf "%.0f %.3f %.3f %s %d\n", rps, p50, p99, (non2xx == "" ? 0 : non2xx), total }'
}

# Reads proxy_bench_client's line on standard input; prints
# "requests/s errors resumed requests".
client_figures() {
  sed -n 's/.*requests=\([0-9]*\).*rps=\([0-9]*\).*errors=\([0-9]*\).*resumed=\([0-9]*\).*/\2 \3 \4 \1/p'
}

# CPU time (user + system, all threads) of process PID in clock ticks.
cpu_ticks_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# cpu_us_per_req TICKS_BEFORE TICKS_AFTER REQUESTS: microseconds of CPU per
# request, "-" without requests.
cpu_us_per_req() {
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.1f", (b - a) * 1e6 / hz / n; else print "-" }'
}

# build_bench_helpers WORK: compiles the origin and the HTTPS load client
# into WORK.
build_bench_helpers() {
  local here_dir
  here_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  g++ -O2 -std=c++20 -o "$1/proxy_bench_origin" "$here_dir/proxy_bench_origin.cc" -lssl -lcrypto -lpthread
  g++ -O2 -std=c++20 -o "$1/proxy_bench_client" "$here_dir/proxy_bench_client.cc" -lssl -lcrypto -lpthread
}

# make_origin_certificate WORK NAME SAN: a test root (WORK/ca.pem) and the
# origin's P-256 certificate for NAME with subjectAltName SAN
# (WORK/origin.pem, WORK/origin.key).
make_origin_certificate() {
  local work="$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
    -out "$work/ca.pem" -days 2 -subj "/CN=Bench Origin Root" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/origin.key" \
    -out "$work/origin.csr" -subj "/CN=$2" 2>/dev/null
  echo "subjectAltName=$3" >"$work/ext.cnf"
  openssl x509 -req -in "$work/origin.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/origin.pem" -days 2 -extfile "$work/ext.cnf" 2>/dev/null
}
