#!/bin/bash
# SPDX-License-Identifier: MIT
# The Debian package: built with dpkg-buildpackage from a clean copy of the
# source (its own build runs the unit and scenario tests), checked by
# lintian, unpacked into a scratch root, and used from there as installed:
# both tools' --version, a rehearsal on the simulated bus with the installed
# image maker and program, and both manual pages through man -l.
set -u

SRC=${QUENDA_SOURCE_DIR:?QUENDA_SOURCE_DIR must name the source tree}
for tool in dpkg-buildpackage dh dpkg-deb; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "$tool is not installed (dpkg-dev and debhelper are needed): skipped"; exit 77; }
done

. "$(dirname "${BASH_SOURCE[0]}")/checks.bash"

# --- a clean copy: the files the repository tracks, nothing built ----------
mkdir "$WORK/quenda"
if git -C "$SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$SRC" && git ls-files -z | xargs -0 tar cf - 2>/dev/null) | tar xf - -C "$WORK/quenda"
else
    (cd "$SRC" && tar cf - --exclude='./build*' --exclude='./obj-*' .) | tar xf - -C "$WORK/quenda"
fi
[ -x "$WORK/quenda/debian/rules" ] || { echo "FAIL: the copy has no debian/rules"; exit 1; }

# --- the build ---------------------------------------------------------------
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
if ! (cd "$WORK/quenda" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) \
        >"$WORK/build.log" 2>&1; then
    tail -60 "$WORK/build.log"
    echo "FAIL: dpkg-buildpackage -us -uc -b failed"
    exit 1
fi
grep -qE "tests passed, 0 tests failed" "$WORK/build.log" ||
    fail "the package build did not run its tests: $(grep -E 'tests passed|No tests' "$WORK/build.log")"
deb=$(ls "$WORK"/quenda_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL: no quenda_*.deb was built"; ls "$WORK"; exit 1; }

# --- lintian: no error --------------------------------------------------------
if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error "$deb" >"$WORK/lintian.txt" 2>&1 ||
        fail "lintian reports errors: $(grep '^E:' "$WORK/lintian.txt")"
else
    fail "lintian is not installed (scripts/setup.sh test installs it)"
fi

# --- installed into a scratch root ---------------------------------------------
ROOT="$WORK/root"
dpkg -x "$deb" "$ROOT" || { echo "FAIL: dpkg -x failed"; exit 1; }
BIN="$ROOT/usr/bin"
for f in usr/bin/quenda usr/bin/quenda-mkimage usr/bin/quenda-vdrive usr/share/man/man1/quenda.1.gz \
         usr/share/man/man1/quenda-mkimage.1.gz usr/share/man/man1/quenda-vdrive.1.gz; do
    [ -e "$ROOT/$f" ] || fail "the package does not install /$f"
done
ls "$ROOT"/usr/share/doc/quenda/README.md* >/dev/null 2>&1 || fail "the package has no README in its doc directory"
for tool in $(ls "$ROOT/usr/bin"); do
    [ -f "$ROOT/usr/share/bash-completion/completions/$tool" ] ||
        fail "the package has no bash completion for $tool"
done
# The Ansible role as a site uses it: nothing of it compressed.
for f in rollout.yml roles/quenda_fleet/tasks/main.yml roles/quenda_fleet/files/fleet_report.py; do
    [ -f "$ROOT/usr/share/doc/quenda/contrib/ansible/$f" ] || fail "the package has no contrib/ansible/$f"
done
grep -qx 'License: MIT' "$ROOT/usr/share/doc/quenda/copyright" ||
    fail "the installed copyright file does not say MIT"

version=$(sed -n '1s/^quenda (\([^)-]*\).*/\1/p' "$WORK/quenda/debian/changelog")
[ "$("$BIN/quenda" --version)" = "quenda $version" ] ||
    fail "installed quenda --version: \"$("$BIN/quenda" --version)\", not \"quenda $version\""
[ "$("$BIN/quenda-mkimage" --version)" = "quenda-mkimage $version" ] ||
    fail "installed quenda-mkimage --version: \"$("$BIN/quenda-mkimage" --version)\""
[ "$("$BIN/quenda-vdrive" --version)" = "quenda-vdrive $version" ] ||
    fail "installed quenda-vdrive --version: \"$("$BIN/quenda-vdrive" --version)\""

# A rehearsal on the simulated bus, with the image made by the installed tool.
mkdir "$WORK/run"
(cd "$WORK/run" && "$BIN/quenda-mkimage" --family 3 --revision 0200 --output 0200.ORV) ||
    fail "the installed quenda-mkimage failed"
(cd "$WORK/run" && "$BIN/quenda" --aspi=sim --clock=virtual --screen=none --speaker=off \
    --keys='\r59' --exit-status=results --record=run.jsonl --drive=4:KMT-6000 \
    -- -s -e3 -d6 -f0200.ORV >screen.txt 2>summary.txt)
code=$?
[ "$code" -eq 0 ] || fail "the installed rehearsal ended with $code: $(cat "$WORK/run/summary.txt")"
grep -qx "quenda: -a1 ID 4 serial SIMA1ID4 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0200: Good" "$WORK/run/summary.txt" ||
    fail "the installed rehearsal's summary: $(cat "$WORK/run/summary.txt")"
[ "$(grep -c '"record":"drive"' "$WORK/run/run.jsonl")" = 1 ] || fail "the rehearsal's record has no drive line"

# The installed manual pages, as man shows them.
for page in quenda quenda-mkimage quenda-vdrive; do
    text=$(MANWIDTH=80 man -l "$ROOT/usr/share/man/man1/$page.1.gz" 2>&1)
    grep -q "^NAME" <<<"$text" && grep -q -- "--version" <<<"$text" ||
        fail "man -l on the installed $page.1.gz: $(head -5 <<<"$text")"
done
text=$(MANWIDTH=80 man -l "$ROOT/usr/share/man/man1/quenda.1.gz" 2>/dev/null)
for heading in "PLATFORM OPTIONS" "EXIT STATUS" "FILES" "ENVIRONMENT" "EXAMPLES"; do
    grep -q "^$heading" <<<"$text" || fail "the installed quenda.1 has no $heading section"
done

# Every document the installed manual and README name is there as named:
# the manual's paths under the doc directory, the README's relative links.
# docs_named ROOT PREFIX: the failures, each on a line.
docs_named() {
    local root=$1 prefix=$2 page path link
    page=$(ls "$root$prefix"/share/man/man1/quenda.1* | head -1)
    for path in $( (zcat -f "$page") | sed 's/\\-/-/g' |
                  grep -oE "$prefix/share/doc/quenda[^ ]*" | sed 's/[.,;)]*$//' | sort -u); do
        [ -e "$root$path" ] || echo "the installed manual names $path, which is not installed"
    done
    for link in $(grep -oE '\]\([^)#]+\)' "$root$prefix/share/doc/quenda/README.md" | sed 's/^](//; s/)$//' | sort -u); do
        case $link in *://*) continue ;; esac
        # Debian keeps the licence as copyright.
        [ "$link" = LICENSE ] && [ -e "$root$prefix/share/doc/quenda/copyright" ] && continue
        [ -e "$root$prefix/share/doc/quenda/$link" ] ||
            echo "the installed README links $link, which is not installed beside it"
    done
}
while read -r problem; do [ -n "$problem" ] && fail "package: $problem"; done < <(docs_named "$ROOT" /usr)
grep -q 'share/doc/quenda/docs/' < <(zcat "$ROOT/usr/share/man/man1/quenda.1.gz") ||
    fail "the installed manual names no document"

# The same from cmake --install under another prefix: the manual names that
# prefix's documents.
BUILD=$(dirname "${QUENDA_BINARY:-}")
if [ -f "$BUILD/cmake_install.cmake" ]; then
    cmake --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1 ||
        fail "cmake --install: $(tail -3 "$WORK/install.log")"
    while read -r problem; do [ -n "$problem" ] && fail "cmake --install: $problem"; done \
        < <(docs_named "" "$WORK/prefix")
    grep -q "$WORK/prefix/share/doc/quenda/docs/simulated" <(sed 's/\\-/-/g' "$WORK/prefix/share/man/man1/quenda.1") ||
        fail "the manual installed by cmake --install does not name its prefix's documents"
fi

finish "package checks passed ($(basename "$deb"))"
