#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the example program on a fresh directory and checks what it left there.
#   check_atomic_write.sh PROGRAM HELPER
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 0711 "$dir"
"$1" --helper "$2" "$dir" "atomic hello" > "$dir.listing"
trap 'rm -rf "$dir" "$dir.listing"' EXIT
grep -qx greeting.txt "$dir.listing"
[ "$(cat "$dir/greeting.txt")" = "atomic hello" ]
# Nothing is left under a temporary name.
[ "$(ls -A "$dir")" = greeting.txt ]
