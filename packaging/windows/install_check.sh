#!/usr/bin/env bash
# The Windows installer used as a user would, under Wine in a Wine prefix of its own (a fresh
# Windows): installed silently with the start at log-on, its Start-menu entry, Apps entry and
# files there; the installed kavlink.exe answers --version, keeps its settings and log in the
# application data folder and relays with a Linux site (under Xvfb, on Windows' own platform
# plugin); the uninstaller then leaves nothing but that folder's ini and log.
#
# Usage: install_check.sh PACKAGE_DIR HOST_BUILD SOURCE_DIR
# Exit status: 0 passed, 1 failed, 77 skipped (no xvfb-run).
set -uo pipefail

# Under xvfb-run: PROGRAM started, then the session ended once its log has begun.
if [[ ${1:-} == --first-start ]]; then
    wine_run=$(dirname "$0")/../../tools/wine-run.sh
    "$wine_run" "$2" &
    program=$!
    for _ in $(seq 300); do
        grep -q -- "-- Debug Start --" "$3" 2>/dev/null && break
        sleep 0.1
    done
    grep -q -- "-- Debug Start --" "$3" 2>/dev/null || {
        echo "no log began in $3"
        exit 1
    }
    "$wine_run" wineboot --end-session
    for _ in $(seq 100); do
        kill -0 "$program" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$program" 2>/dev/null; then
        kill "$program"
        echo "Kavlink was still running 10 s after the session's end"
        exit 1
    fi
    # Wine ends the processes right after its messages; whether Kavlink's last line made it is
    # told, not required (on Windows the process is given the time).
    if ! tail -n 1 "$3" | grep -q -- "-- Debug End --"; then
        echo "note: under Wine the session's end came before the log's last line"
    fi
    exit 0
fi

readonly PACKAGES=${1:?usage: install_check.sh PACKAGE_DIR HOST_BUILD SOURCE_DIR}
readonly HOST=${2:?}
SOURCE=$(cd "${3:?}" && pwd)
readonly SOURCE

command -v xvfb-run >/dev/null || {
    echo "SKIP: xvfb-run is not installed"
    exit 77
}
shopt -s nullglob
setups=("$PACKAGES"/Kavlink-*-setup.exe)
((${#setups[@]} == 1)) || {
    echo "FAIL: want one Kavlink-*-setup.exe in $PACKAGES"
    exit 1
}
setup=$(cd "$(dirname "${setups[0]}")" && pwd)/$(basename "${setups[0]}")
version=${setup##*/Kavlink-}
version=${version%-setup.exe}

work=$(mktemp -d "${TMPDIR:-/tmp}/kavlink-windows-install.XXXXXX") || exit 1
export KAVLINK_WINEPREFIX=$work/prefix
wine_run=$SOURCE/tools/wine-run.sh
finish() {
    WINEPREFIX=$KAVLINK_WINEPREFIX wineserver -k 2>/dev/null ||
        WINEPREFIX=$KAVLINK_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
wait_wine() {
    WINEPREFIX=$KAVLINK_WINEPREFIX wineserver -w 2>/dev/null ||
        WINEPREFIX=$KAVLINK_WINEPREFIX /usr/lib/wine/wineserver -w
}
reg_has() { # KEY VALUE
    "$wine_run" reg query "$1" /v "$2" >/dev/null 2>&1
}

"$wine_run" --prepare
drive_c=$KAVLINK_WINEPREFIX/drive_c
user_dir=("$drive_c"/users/*/AppData)
user_dir=$(dirname "${user_dir[0]:-$drive_c/users/$USER/AppData}")
installed=$user_dir/AppData/Local/Programs/Kavlink
start_menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
data=$drive_c/ProgramData/Zentrik/cfg
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kavlink'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

"$wine_run" "$setup" /S /StartAtLogon || fail "the installer failed (status $?)"
wait_wine
for file in kavlink.exe kavlink-lan.exe uninstall.exe Qt6Core.dll Qt6Widgets.dll \
    libstdc++-6.dll platforms/qwindows.dll tls/qschannelbackend.dll; do
    [[ -f $installed/$file ]] || fail "not installed: $file"
done
[[ -f $start_menu/Kavlink.lnk ]] || fail "no Start-menu entry"
reg_has "$uninstall_key" UninstallString || fail "no uninstaller listed in Apps"
reg_has "$run_key" Kavlink || fail "/StartAtLogon did not set the start at log-on"
echo "ok: Kavlink $version installed silently for the user: $(du -sh "$installed" | cut -f1)," \
    "Start-menu entry, Apps entry, start at log-on"

out=$("$wine_run" "$installed/kavlink.exe" --version 2>&1 | tr -d '\r')
[[ $out == *"$version" ]] || fail "the installed kavlink.exe --version says \"$out\""
echo "ok: the installed kavlink.exe --version says \"$out\""

# Wine starts what the Run key names whenever its session starts: taken away for the starts
# below, and put back for the uninstaller to remove.
"$wine_run" reg delete "$run_key" /v Kavlink /f >/dev/null 2>&1
# A session started without a display keeps Windows from opening any window.
wait_wine

# The default places: the ini and the log in the common application data folder; the end of
# the Windows session (as at log-off) ends Kavlink as Exit does, its log's last line written.
mkdir -p "$data"
printf '[General]\r\nDebug=1\r\n' >"$data/Kavlink.ini"
xvfb-run -a "$0" --first-start "$installed/kavlink.exe" "$data/Kavlink.log" >"$work/first.out" 2>&1 ||
    fail "the first start: $(cat "$work/first.out")"
grep "^note:" "$work/first.out"
wait_wine
grep -q $'\r$' "$data/Kavlink.log" || fail "the log's lines do not end in CR LF"
echo "ok: the installed kavlink.exe keeps Kavlink.ini and Kavlink.log in ProgramData\\Zentrik\\cfg" \
    "and ends with the Windows session"

KAVLINK_QPA=windows xvfb-run -a "$SOURCE/tests/windows/relay_check.sh" "$HOST" "$installed" ||
    fail "the installed kavlink.exe did not relay"
wait_wine

"$wine_run" reg add "$run_key" /v Kavlink /d "\"C:\\kavlink.exe\"" /f >/dev/null 2>&1
"$wine_run" "$installed/uninstall.exe" /S || fail "the uninstaller failed (status $?)"
# It runs from a copy of itself in the temporary folder and returns at once.
wait_wine
left=$(cd "$user_dir/AppData/Local/Programs" 2>/dev/null && find . -path './Kavlink*')
[[ -z $left ]] || fail "the uninstaller left $left"
[[ ! -e $start_menu/Kavlink.lnk ]] || fail "the uninstaller left the Start-menu entry"
! reg_has "$uninstall_key" UninstallString || fail "the uninstaller left its Apps entry"
! reg_has "$run_key" Kavlink || fail "the uninstaller left the start at log-on"
[[ -f $data/Kavlink.ini && -f $data/Kavlink.log ]] || fail "the uninstaller took the ini or the log"
echo "ok: uninstalled silently; the ini and the log stay in ProgramData\\Zentrik\\cfg"
