# Sourced by the benchmark scripts. wrk_summary FILE: from a `wrk --latency`
# report, "RATE/s p50 P50 p99 P99 errors N" (socket errors and non-2xx).
wrk_summary() {
    rate=$(awk '/^Requests\/sec/ {print $2}' "$1")
    p50=$(awk '$1 == "50%" {print $2}' "$1")
    p99=$(awk '$1 == "99%" {print $2}' "$1")
    errors=$(awk '/Socket errors|Non-2xx/ {for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) s += $i} END {print s + 0}' "$1")
    echo "$rate/s p50 $p50 p99 $p99 errors $errors"
}
