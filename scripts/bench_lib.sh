# What the loopback benchmarks share; sourced, after `pids=()` and `work` are set.

free_port() { python3 "$(dirname "${BASH_SOURCE[0]}")/free_port.py"; }

# Up to ten seconds for something to listen on 127.0.0.1:$1.
wait_for_listener() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && break; sleep 0.1; done
}

# nginx on 127.0.0.1:$1 (a worker per core) whose only location is $2, run
# from $work/nginx; its pid joins pids.
start_nginx() {
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$1;
    location / { $2 }
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  wait_for_listener "$1"
}

# wrk with $1 connections (one thread below two, else VORERERO_BENCH_THREADS,
# 2) for VORERERO_BENCH_SECONDS.
run_wrk() { wrk -t"$(($1 < 2 ? 1 : ${VORERERO_BENCH_THREADS:-2}))" -c"$1" -d"${VORERERO_BENCH_SECONDS:-5}s" "${@:2}"; }
rate() { run_wrk "$@" | awk '/Requests\/sec/ {print $2}'; }
