#!/usr/bin/env bash
# Runs a Windows program of the build under Wine, in a Wine prefix of the project's own
# (KAVLINK_WINEPREFIX, default ~/.cache/kavlink/wine), without Wine's debug chatter. Made on
# first use; `wine-run.sh --prepare` makes it ahead, so that parallel tests do not race to.
set -euo pipefail
export WINEPREFIX=${KAVLINK_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/kavlink/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# Qt's messages and QtTest's results to the standard streams, as on Linux, rather than to the
# Windows debugger's channel, which nobody reads here.
export QT_FORCE_STDERR_LOGGING=${QT_FORCE_STDERR_LOGGING:-1}
export KAVLINK_UNDER_WINE=1
# Wine keeps the QT_* variables (the host Qt's) from Windows programs and passes WINEQT_* on as
# QT_* instead.
for name in $(compgen -e); do
    if [[ $name == QT_* ]]; then
        export "WINE$name=${!name}"
    fi
done
# No Mono or Gecko installer dialogs while the prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
fi
[ "${1:-}" != "--prepare" ] || exit 0
exec "$wine" "$@"
