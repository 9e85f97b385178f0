#!/usr/bin/env bash
# Makes Kavlink-VERSION-setup.exe (NSIS) and Kavlink-VERSION-windows.zip from the folder that
# `cmake --install` of the Windows build filled: both hold exactly that folder's files.
#
# Usage: make_installer.sh STAGE VERSION ICON OUT_DIR
set -euo pipefail
stage=$(cd "${1:?usage: make_installer.sh STAGE VERSION ICON OUT_DIR}" && pwd)
version=${2:?}
icon=$(cd "$(dirname "${3:?}")" && pwd)/$(basename "$3")
mkdir -p "${4:?}"
out=$(cd "$4" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The libraries come as their makers built them, with symbols; the programs are stripped at
# the install already.
find "$stage" -name '*.dll' -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

# What to put where, and the same taken away again, folders last and deepest first.
(
    cd "$stage"
    find . -type d | sort | while read -r dir; do
        rel=${dir#./}
        win=${rel//\//\\}
        files=$(find "$dir" -maxdepth 1 -type f | sort)
        [[ -n $files ]] || continue
        echo "SetOutPath \"\$INSTDIR${rel:+\\$win}\""
        while read -r file; do
            echo "File \"$stage/${file#./}\""
        done <<<"$files"
    done >"$work/files.nsh"
    find . -type f | sort | while read -r file; do
        rel=${file#./}
        echo "Delete \"\$INSTDIR\\${rel//\//\\}\""
    done >"$work/unfiles.nsh"
    find . -mindepth 1 -type d | sort -r | while read -r dir; do
        rel=${dir#./}
        echo "RMDir \"\$INSTDIR\\${rel//\//\\}\""
    done >>"$work/unfiles.nsh"
)

setup=$out/Kavlink-$version-setup.exe
makensis -V2 -DVERSION="$version" -DICON="$icon" -DOUTFILE="$setup" -DFILES="$work/files.nsh" \
    -DUNFILES="$work/unfiles.nsh" "$here/kavlink.nsi" >"$work/makensis.log" 2>&1 || {
    cat "$work/makensis.log" >&2
    exit 1
}

# The zip unpacks into a folder of its own.
zip=$out/Kavlink-$version-windows.zip
rm -f "$zip"
mkdir -p "$work/zip"
cp -r "$stage" "$work/zip/Kavlink-$version"
(cd "$work/zip" && cmake -E tar cf "$zip" --format=zip "Kavlink-$version")
echo "$setup"
echo "$zip"
