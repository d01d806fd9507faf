#!/usr/bin/env bash
# The documented production set-up, end to end: the sample nginx server block of docs/ serving
# a release root that wiro-package and wiro-publish filled and signed, behind wiro-update-server with
# --base-url and a path prefix, as the systemd unit has it. The link in the server's answer
# fetches the package byte for byte (GET and HEAD), the description files are not served, and
# the real updater, holding the publisher's key, installs the release through them.
# Exits 77 (skipped) where nginx is not installed.
set -euo pipefail
source_dir=$1
tools_dir=$2
updater=$3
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

mkdir -p core-2.0/lib logs home
export HOME=$work/home XDG_DATA_HOME=$work/home/data TMPDIR=$work
head -c 200000 /dev/urandom > core-2.0/lib/libwirocore.so
"$tools_dir/wiro-package" --generate-key keys > /dev/null
mkdir -p staging
printf 'description=Wiro core\nchangelog=Faster start\ncritical=false\n' > staging/core.release
"$tools_dir/wiro-package" --project wiro --name core --type app --out staging/core.zip \
    --remove lib/obsolete.so --sign keys/update-key.secret --version 2.0 core-2.0/ > /dev/null
"$tools_dir/wiro-publish" --release release staging > /dev/null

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
for path in core.release current/core.release; do
    status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/wiro/$path")
    [ "$status" = 404 ] || { echo "description file $path served with status $status"; exit 1; }
done

# A test installation at version 1.0 that trusts the key, updated by the real updater.
mkdir -p installation/lib
echo "Wiro core 1.0" > installation/lib/obsolete.so
cp "$updater" keys/update-key.pub installation/
printf '#!/bin/sh\necho "<s><update><component project=\x27wiro\x27 name=\x27core\x27 type=\x27app\x27 version=\x271.0\x27 /></update></s>"\n' \
    > installation/wiro
chmod +x installation/wiro
printf 'echo fixed > "$1/fixed"\n' > installation/fix.sh
WIRO_UPDATE_SERVER=127.0.0.1:$update_port WIRO_UPDATE_HTTP_PORT=$port QT_QPA_PLATFORM=offscreen \
    installation/wiro-updater -root "$work/installation" -q > updater.log 2>&1 &
pids+=($!)
# Quiet mode ends at the summary, which waits for its "Close": the run is over once the
# fix-up script has run and the journal is gone.
for _ in $(seq 300); do
    [ -e installation/fixed ] && [ ! -e installation/.wiro-updater/install-journal ] && break
    kill -0 "${pids[-1]}" 2> /dev/null || break
    sleep 0.1
done
cmp installation/lib/libwirocore.so core-2.0/lib/libwirocore.so ||
    { echo "the updater did not install the release:"; cat updater.log; exit 1; }
[ ! -e installation/lib/obsolete.so ] || { echo "lib/obsolete.so was not removed"; exit 1; }
[ -s installation/.wiro-updater/installed-updates.json ] ||
    { echo "the signed update was not recorded"; exit 1; }
echo "the updater installs the release through nginx and the update server, as documented"
