#!/bin/bash
# SPDX-License-Identifier: MIT
# Copies a program and the shared libraries it loads (with the dynamic
# loader) into PAYLOAD, the guest's root, the program at PAYLOAD/DEST.
#
# usage: tools/vm/stage-program.sh PROGRAM PAYLOAD DEST
set -euo pipefail

program=${1:?usage: stage-program.sh PROGRAM PAYLOAD DEST}
payload=${2:?}
dest=${3:?}
mkdir -p "$payload/$(dirname "$dest")"
cp "$program" "$payload/$dest"
ldd "$program" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' | sort -u | while read -r lib; do
    mkdir -p "$payload$(dirname "$lib")"
    cp -L "$lib" "$payload$lib"
done
