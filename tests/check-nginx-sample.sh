#!/usr/bin/env bash
# The sample nginx server block of docs/ serving a release directory that wiro-package filled,
# behind wiro-update-server with --base-url: the link in the server's answer fetches the package
# byte for byte (GET and HEAD), and the description files are not served.
# Exits 77 (skipped) where nginx is not installed.
set -euo pipefail
source_dir=$1
tools_dir=$2
command -v nginx > /dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed"; exit 77; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

mkdir -p core-2.0/lib logs
head -c 200000 /dev/urandom > core-2.0/lib/libwirocore.so
"$tools_dir/wiro-package" --project wiro --name core --type app --out release/core.zip core-2.0/
printf 'project=wiro\nname=core\ntype=app\nversion=2.0\npackage=core.zip\n' > release/core.release

# The sample as it stands, pointed at this release directory and at a loopback port.
start_nginx() {
    local port=$1
    sed -e "s|listen 80;|listen 127.0.0.1:$port;|" -e "s|/srv/wiro/release/|$work/release/|" \
        "$source_dir/docs/nginx-wiro-packages.conf" > server.conf
    cat > nginx.conf << CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events {}
http {
    access_log $work/logs/access.log;
    include $work/server.conf;
}
CONF
    "$nginx" -t -q -p "$work" -c "$work/nginx.conf"
    "$nginx" -p "$work" -c "$work/nginx.conf" &
    pids+=($!)
    for _ in $(seq 50); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
        kill -0 "${pids[-1]}" 2> /dev/null || return 1
        sleep 0.1
    done
    return 1
}
port=
for candidate in $(shuf -i 20000-60000 -n 20); do
    if start_nginx "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "nginx did not start"; cat logs/error.log; exit 1; }

"$tools_dir/wiro-update-server" --release release --http-port off \
    --base-url "http://127.0.0.1:$port/wiro/" > ports 2> server.log &
pids+=($!)
for _ in $(seq 100); do [ -s ports ] && break; sleep 0.1; done
read -r _ update_port _ http_port < ports
[ "$http_port" = off ] || { echo "HTTP port served: $http_port"; exit 1; }

exec 3<> "/dev/tcp/127.0.0.1/$update_port"
printf "<s><update><component project='wiro' name='core' type='app' version='1.0' /></update></s>" >&3
answer=$(cat <&3)
link=$(sed -n 's|.*<link>\(.*\)</link>.*|\1|p' <<< "$answer")
[ "$link" = "http://127.0.0.1:$port/wiro/core.zip" ] || { echo "link: '$link' in $answer"; exit 1; }

curl -sf -o fetched.zip "$link"
cmp fetched.zip release/core.zip
length=$(curl -sfI "$link" | tr -d '\r' | sed -n 's/^Content-Length: //Ip')
[ "$length" = "$(stat -c %s release/core.zip)" ] || { echo "HEAD length $length"; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/wiro/core.release")
[ "$status" = 404 ] || { echo "description file served with status $status"; exit 1; }
echo "nginx serves the release's packages through the sample server block"
