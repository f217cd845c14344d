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

# CPU time (user + system, all threads) of process PID in clock ticks.
cpu_ticks_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# cpu_us_per_req TICKS_BEFORE TICKS_AFTER REQUESTS: microseconds of CPU per
# request, "-" without requests.
cpu_us_per_req() {
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.1f", (b - a) * 1e6 / hz / n; else print "-" }'
}
