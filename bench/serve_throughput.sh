#!/usr/bin/env bash
# Serving throughput of the preview tool, measured with wrk against two
# nginx servers serving the same folders on other loopback ports in the same
# run: one with this benchmark's defaults (no sendfile, 1,000 requests per
# connection) and one set up for speed (sendfile, tcp_nopush, 100,000
# requests per connection, no access log, a worker per core).
#
# It starts the built tool on a copy of testdata/sample (the web application
# comes from the test archive placed in a private cache folder), finds the
# tool's site, build and assets folders, points nginx at them, and runs wrk
# for one page of the build, the web application's index.html and two files
# of the assets folder (4 KiB and 1 MiB, read on the tool's disk pool)
# against both.
# Only loopback addresses are used; every process started here is ended here.
#
#   bench/serve_throughput.sh [build-folder]   (default: build)
#   env: CONNECTIONS (64), THREADS (4), DURATION (10s)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/cmd/previews/previews
zip=$build/testdata/artifacts/v2/webapp/previews.zip
conns=${CONNECTIONS:-64}
threads=${THREADS:-4}
duration=${DURATION:-10s}

for f in "$bin" "$zip"; do
  [ -e "$f" ] || { echo "missing $f: build the tool and webapp_artifacts first" >&2; exit 1; }
done
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends wrk nginx </dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
tool_pid=""
nginx_pid=""
tuned_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$tuned_pid" ] && kill "$tuned_pid" 2>/dev/null && wait "$tuned_pid" 2>/dev/null || true
  [ -n "$tool_pid" ] && kill -INT "$tool_pid" 2>/dev/null && wait "$tool_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
tool_port=$(free_port)
nginx_port=$(free_port)
while [ "$nginx_port" = "$tool_port" ]; do nginx_port=$(free_port); done
tuned_port=$(free_port)
while [ "$tuned_port" = "$tool_port" ] || [ "$tuned_port" = "$nginx_port" ]; do
  tuned_port=$(free_port)
done

mkdir -p -m 700 "$work/tmp/__qvl_preview_cli_cache__"
cp "$zip" "$work/tmp/__qvl_preview_cli_cache__/previews.zip"
cp -r testdata/sample "$work/repo"
head -c 4096 /dev/urandom >"$work/repo/assets/small.png"
head -c 1048576 /dev/urandom >"$work/repo/assets/large.bin"

TMPDIR=$work/tmp NO_COLOR=1 "$bin" -input "$work/repo" -port "$tool_port" \
  -download-url http://127.0.0.1:1 </dev/null >"$work/tool.log" 2>&1 &
tool_pid=$!
for _ in $(seq 1 200); do
  grep -q "Started local preview site" "$work/tool.log" && break
  sleep 0.05
done
grep -q "Started local preview site" "$work/tool.log" || { cat "$work/tool.log" >&2; exit 1; }

site=$(ls -d "$work"/tmp/static*/static | head -1)
builddir=$(ls -d "$work"/tmp/buildassets* | head -1)
page=$(cd "$builddir" && find content -type f | sort | head -1)
[ -n "$page" ] || { echo "the build wrote no page" >&2; exit 1; }

# Writes the configuration of one nginx: name, port, extra http settings.
nginx_conf() {
  mkdir -p "$work/$1"
  cat >"$work/$1/nginx.conf" <<CONF
daemon off;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
worker_processes auto;
pid $work/$1/nginx.pid;
error_log $work/$1/nginx-error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  $3
  client_body_temp_path $work/$1/nginx-body;
  proxy_temp_path $work/$1/nginx-proxy;
  fastcgi_temp_path $work/$1/nginx-fastcgi;
  uwsgi_temp_path $work/$1/nginx-uwsgi;
  scgi_temp_path $work/$1/nginx-scgi;
  server {
    listen 127.0.0.1:$2;
    location / { root $site; }
    location /builds/ { alias $builddir/; }
    location /builds/assets/ { alias $work/repo/assets/; }
  }
}
CONF
}
nginx_conf default "$nginx_port" ""
nginx_conf tuned "$tuned_port" "sendfile on; tcp_nopush on; keepalive_requests 100000;"
"$nginx_bin" -p "$work/default" -c "$work/default/nginx.conf" &
nginx_pid=$!
"$nginx_bin" -p "$work/tuned" -c "$work/tuned/nginx.conf" &
tuned_pid=$!
for port in "$nginx_port" "$tuned_port"; do
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
  done
done

# Prints "<requests/sec> <errors>" for one wrk run.
measure() {
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" "$1")
  local rps errors
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {n+=$NF} /Socket errors:/ {
      for (i = 3; i <= NF; i++) { gsub(",", "", $i); if ($i ~ /^[0-9]+$/) n += $i } }
      END {print n+0}' <<<"$out")
  echo "$rps $errors"
}

# All must send the same bytes before their speeds are compared.
targets=("/builds/$page" "/" /builds/assets/small.png /builds/assets/large.bin)
for target in "${targets[@]}"; do
  for port in "$nginx_port" "$tuned_port"; do
    if ! cmp -s <(curl -fs "http://127.0.0.1:$tool_port$target") \
                <(curl -fs "http://127.0.0.1:$port$target"); then
      echo "the tool and the nginx on $port answer $target differently" >&2
      exit 1
    fi
  done
done

printf '%-40s %12s %6s %12s %6s %12s %6s %7s %7s\n' "target ($conns connections)" "tool req/s" \
  "errors" "nginx req/s" "errors" "tuned req/s" "errors" "/nginx" "/tuned"
for target in "${targets[@]}"; do
  read -r t_rps t_err < <(measure "http://127.0.0.1:$tool_port$target")
  read -r n_rps n_err < <(measure "http://127.0.0.1:$nginx_port$target")
  read -r u_rps u_err < <(measure "http://127.0.0.1:$tuned_port$target")
  ratio=$(awk -v a="$t_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  tuned=$(awk -v a="$t_rps" -v b="$u_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  label=$target
  [ "$target" = "/" ] && label="/ (index.html)"
  printf '%-40s %12s %6s %12s %6s %12s %6s %7s %7s\n' "$label" "$t_rps" "$t_err" "$n_rps" \
    "$n_err" "$u_rps" "$u_err" "$ratio" "$tuned"
done
