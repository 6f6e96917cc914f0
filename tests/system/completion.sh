#!/bin/bash
# SPDX-License-Identifier: MIT
# Bash completion: installed by `cmake --install` where bash-completion
# loads it by command name, it registers for every tool, offers each option
# that the tool's --help lists, the values of options that take a fixed set,
# file names where a file is meant, and quenda's own switches after the
# platform options.  The completion function runs as bash calls it on TAB
# (COMP_LINE, COMP_POINT); the replies are what readline puts after the
# last word-break character.
set -u

BIN=${QUENDA_BINARY:?QUENDA_BINARY must name the built program}
MKIMAGE=${QUENDA_MKIMAGE:?QUENDA_MKIMAGE must name the built image tool}
VDRIVE=$(dirname "$BIN")/quenda-vdrive
[ -x "$VDRIVE" ] || { echo "FAIL: quenda-vdrive is not built beside quenda"; exit 1; }
LOADER=/usr/share/bash-completion/bash_completion
[ -r "$LOADER" ] || { echo "FAIL: bash-completion is not installed (scripts/setup.sh test installs it)"; exit 1; }

. "$(dirname "${BASH_SOURCE[0]}")/checks.bash"

# --- installed where bash-completion looks, and loaded by command name ---
BUILD=$(dirname "$BIN")
cmake --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; echo "FAIL: cmake --install"; exit 1; }
for tool in quenda quenda-mkimage quenda-vdrive; do
    got=$(XDG_DATA_DIRS="$WORK/prefix/share" bash -c \
        'source "$1"; __load_completion "$2" && complete -p "$2"' _ "$LOADER" "$tool" 2>&1)
    [ "$got" = "complete -F _quenda $tool" ] ||
        fail "bash-completion does not load the installed completion of $tool: $got"
done

# --- what a TAB offers -------------------------------------------------------
mkdir -p "$WORK/files/sub"
touch "$WORK/files/0200.ORV" "$WORK/files/run.jsonl"
mkdir "$WORK/bin"
ln -s "$BIN" "$WORK/bin/quenda"
ln -s "$MKIMAGE" "$WORK/bin/quenda-mkimage"
ln -s "$VDRIVE" "$WORK/bin/quenda-vdrive"

# replies LINE...: for each line, the sorted replies to a TAB at its end,
# joined by spaces, one line each.
replies() {
    (cd "$WORK/files" && PATH="$WORK/bin:$PATH" bash -c '
        source "$1"; shift
        for line; do
            COMP_LINE=$line COMP_POINT=${#line} COMPREPLY=()
            _quenda "${line%% *}"
            printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " " | sed "s/ $//"
            echo
        done' _ "$WORK/prefix/share/bash-completion/completions/quenda" "$@")
}

# Every option --help lists is offered for its name less its last letter:
# with "=" when it takes a value after one, alone otherwise, and both ways
# when its value may be left out ("[=").
for tool in quenda quenda-mkimage quenda-vdrive; do
    "$WORK/bin/$tool" --help | grep -oE '^ {2}--[a-z][a-z0-9-]*(\[=|=)?' | sed 's/^ *//' >"$WORK/$tool.options"
    [ -s "$WORK/$tool.options" ] || fail "$tool --help lists no option"
    lines=()
    while read -r opt; do
        name=${opt%%[[=]*}
        lines+=("$tool ${name:0:$((${#name} - 1))}")
    done <"$WORK/$tool.options"
    mapfile -t got < <(replies "${lines[@]}")
    i=0
    while read -r opt; do
        name=${opt%%[[=]*}
        case $opt in
            *'[=') want=("$name" "$name=") ;;
            *=) want=("$name=") ;;
            *) want=("$name") ;;
        esac
        for w in "${want[@]}"; do
            # The reply is the whole word: no break character comes before it.
            [[ " ${got[$i]} " == *" $w "* ]] ||
                fail "$tool: \"${lines[$i]}<TAB>\" does not offer $w (offers: ${got[$i]})"
        done
        i=$((i + 1))
    done <"$WORK/$tool.options"
done

# LINE | the replies, sorted
cases=(
    "quenda --screen=|auto none tty"
    "quenda --clock=v|virtual"
    "quenda --exit-status=|results"
    "quenda --speaker=|auto log: off pcspkr wav:"
    "quenda --speaker=log:ru|run.jsonl"
    "quenda --aspi=|iscsi: none sg sim"
    "quenda --aspi=s|sg sim"
    "quenda --record=r|run.jsonl"
    "quenda --record=su|sub"
    "quenda --keys=|"
    "quenda --heap=|"
    "quenda --aspi=sim -e|-e1 -e2 -e3"
    "quenda --aspi=sim -d|-d2 -d4 -d6 -dr"
    "quenda -- -i|-id0 -id1 -id2 -id3 -id4 -id5 -id6 -id7"
    "quenda -s -e3 -f0|-f0200.ORV"
    "quenda -s -e3 -a|-a1 -a2 -a3 -a4 -a5"
    "quenda -s --|"
    "quenda --aspi=sim -- --|"
    "quenda --aspi=sim --rec|--record="
    "quenda-mkimage --family |1 2 3"
    "quenda-mkimage --family=|1 2 3"
    "quenda-mkimage --family 3 --out|--output"
    "quenda-mkimage --family 3 --output r|run.jsonl"
    "quenda-mkimage --revision |"
    "quenda-mkimage -|--family --help --output --revision --seed --size --version"
    "quenda-vdrive --|--config= --help --log --no-latency --version"
    "quenda-vdrive --config=r|run.jsonl"
    "quenda-vdrive --log --no|--no-latency"
)
lines=()
for c in "${cases[@]}"; do lines+=("${c%%|*}"); done
mapfile -t got < <(replies "${lines[@]}")
i=0
for c in "${cases[@]}"; do
    [ "${got[$i]-}" = "${c#*|}" ] ||
        fail "\"${c%%|*}<TAB>\" offers \"${got[$i]-}\", not \"${c#*|}\""
    i=$((i + 1))
done

finish "completion checks passed"
