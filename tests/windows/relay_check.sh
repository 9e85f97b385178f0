#!/usr/bin/env bash
# kavlink.exe under Wine as one site and a Linux kavlink as the other, joined through the Linux
# kavlink-server on loopback: a message said on either LAN is heard on the other, first in the
# clear, then with the Windows site over TLS with the server's certificate pinned.
#
# Usage: relay_check.sh HOST_BUILD WINDOWS_PROGRAM_DIR
#   HOST_BUILD            a Linux build: kavlink-server, kavlink, kavlink-lan
#   WINDOWS_PROGRAM_DIR   kavlink.exe with its libraries (a build tree or an installed folder)
# Exit status: 0 passed, 1 failed, 77 skipped (no host build, Wine or openssl).
set -uo pipefail
readonly HOST=${1:?usage: relay_check.sh HOST_BUILD WINDOWS_PROGRAM_DIR}
readonly WINDOWS=${2:?usage: relay_check.sh HOST_BUILD WINDOWS_PROGRAM_DIR}
readonly WINE_RUN=$(dirname "$0")/../../tools/wine-run.sh

for program in kavlink-server kavlink kavlink-lan; do
    [[ -x $HOST/$program ]] || {
        echo "SKIP: no host build's $program in $HOST"
        exit 77
    }
done
command -v openssl >/dev/null || {
    echo "SKIP: openssl is not installed"
    exit 77
}
[[ -f $WINDOWS/kavlink.exe ]] || {
    echo "FAIL: no kavlink.exe in $WINDOWS"
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kavlink-windows-relay.XXXXXX") || exit 1
pids=()
stop_all() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap stop_all EXIT
fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log "$work"/*/cfg/Kavlink.log; do
        [[ -f $log ]] && echo "--- $log" && tail -n 30 "$log"
    done
    exit 1
}
# The build tree has the offscreen platform; an installed folder runs on Windows' own, under Xvfb.
export QT_QPA_PLATFORM=${KAVLINK_QPA:-offscreen}

# Polls until a file holds a text, at most $3 tenths of a second.
wait_for() {
    local file=$1 text=$2 tries=$3
    for _ in $(seq "$tries"); do
        grep -aqF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "gave up waiting for '$text' in ${file##*/}"
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=localhost -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null ||
    fail "openssl could not make a certificate"
fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$work/tls.crt")
fingerprint=${fingerprint#*=}

"$HOST/kavlink-server" --listen 127.0.0.1 --port 0 --tls-port 0 --tls-cert "$work/tls.crt" \
    --tls-key "$work/tls.key" --allow-any-login 2>"$work/server.log" &
pids+=($!)
wait_for "$work/server.log" "listening for TLS" 50
port=$(sed -n 's/.* listening on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/server.log")
tls_port=$(sed -n 's/.* listening for TLS on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/server.log")

lan_linux=$((20000 + RANDOM % 20000))
lan_windows=$((lan_linux + 1))

# site NAME LAN PORT TLS FINGERPRINT: the ini of a site in $work/NAME/cfg.
site_ini() {
    local dir=$work/$1
    mkdir -p "$dir/cfg"
    # The Windows program reads it as it was written there: CR LF.
    sed 's/$/\r/' >"$dir/cfg/Kavlink.ini" <<INI
[Lan]
BroadcastAddress=127.255.255.255
PortNumber=$2
[TunnelSrv]
Hostname=127.0.0.1
PortNumber=$3
Login=site-$1
Password=check
HeartBeat=1
FilterTimeSync=0
Tls=$4
TlsFingerprint=$5
[General]
Debug=3
INI
}

site_ini linux "$lan_linux" "$port" 0 ""
HOME=$work/linux XDG_CONFIG_HOME=$work/linux XDG_RUNTIME_DIR=$work/linux QT_QPA_PLATFORM=offscreen \
    "$HOST/kavlink" -m -a "$work/linux" 2>/dev/null &
pids+=($!)
wait_for "$work/server.log" 'logged in as "site-linux"' 100
for lan in "$lan_linux" "$lan_windows"; do
    "$HOST/kavlink-lan" listen --port "$lan" >"$work/heard-$lan" 2>/dev/null &
    pids+=($!)
done

# say LAN TEXT HEARD_ON: said on one LAN, heard on the other.
say() {
    "$HOST/kavlink-lan" send --port "$1" "$2" || fail "kavlink-lan could not send on port $1"
    wait_for "$work/heard-$3" "$2" 100
}

# The Windows site, in the clear and then over TLS: the path in Windows' own form.
round=0
for tls in 0 1; do
    round=$((round + 1))
    name=windows$round
    if ((tls)); then
        site_ini "$name" "$lan_windows" "$tls_port" 1 "$fingerprint"
    else
        site_ini "$name" "$lan_windows" "$port" 0 ""
    fi
    "$WINE_RUN" "$WINDOWS/kavlink.exe" -m -a "Z:${work//\//\\}\\$name" >"$work/$name.out" 2>&1 &
    windows_pid=$!
    pids+=("$windows_pid")
    wait_for "$work/server.log" "logged in as \"site-$name\"" 300
    say "$lan_linux" "ADDQSO: \"OP-L$round\" \"\" 14025.0 CW 599 DL1ABC" "$lan_windows"
    say "$lan_windows" "ADDQSO: \"OP-W$round\" \"\" 7012.5 SSB 59 G4XYZ" "$lan_linux"
    what=$( ((tls)) && echo "over TLS, certificate pinned" || echo "in the clear")
    echo "ok: kavlink.exe under Wine and a Linux kavlink relayed both ways $what"
    kill -TERM "$windows_pid" 2>/dev/null
    wait "$windows_pid" 2>/dev/null
done
exit 0
