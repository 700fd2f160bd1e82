#!/bin/sh
# Redraws the tray icons (assets/icons/{connected,stopped}/24.ico) from the
# shapes in draw_icons.cpp. Needs only the C++ compiler the build uses.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../assets/icons}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++23 -O2 -Wall -Wextra -o "$tmp/draw_icons" "$here/draw_icons.cpp"
"$tmp/draw_icons" "$out"
