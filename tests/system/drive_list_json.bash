# SPDX-License-Identifier: MIT
# Sourced by the script tests that check --list-drives=json (iSCSI against
# tgt, SCSI generic in the guest): the document read with the tests' strict
# JSON reader (QUENDA_JSON_PATHS, built from tests/support/json_paths.cpp)
# into PATH=VALUE lines, and the checks every list must pass whatever the
# transport.  The caller defines fail.

# drive_list_paths FILE: the document's PATH=VALUE lines; fails when the
# reader refuses it.
drive_list_paths() {
    [ -x "${QUENDA_JSON_PATHS:-}" ] || fail "QUENDA_JSON_PATHS is not set to the built quenda_json_paths"
    "$QUENDA_JSON_PATHS" <"$1" || fail "--list-drives=json is not one JSON document: $(head -c 400 "$1")"
}

# json_at PATHS PATH: the value at PATH ("" when there is none).
json_at() {
    awk -v p="$2=" 'index($0, p) == 1 { print substr($0, length(p) + 1); exit }' <<<"$1"
}

# check_drive_list_json FILE TRANSPORT DRIVES LEFT_OUT: the document is
# well formed, names the transport, has that many drives and devices left
# out, and every member the manual names: each drive placed (adapter and
# id numbers), with where, vendor, product, revision and a nodes list and a
# serial (a text or null); each device left out with its reason.
check_drive_list_json() {
    local file=$1 transport=$2 drives=$3 left=$4 paths i key
    paths=$(drive_list_paths "$file") || exit 1
    [ "$(json_at "$paths" transport)" = "$transport" ] || fail "transport is not $transport: $paths"
    [ "$(json_at "$paths" drives.#)" = "$drives" ] || fail "not $drives drives: $paths"
    [ "$(json_at "$paths" left_out.#)" = "$left" ] || fail "not $left devices left out: $paths"
    [ -n "$(json_at "$paths" adapters.#)" ] || fail "no adapters list: $paths"
    [ -n "$(json_at "$paths" transport_failures.#)" ] || fail "no transport_failures list: $paths"
    grep -q '^hint=' <<<"$paths" || fail "no hint: $paths"
    for ((i = 0; i < drives; i++)); do
        for key in adapter id; do
            [[ "$(json_at "$paths" drives.$i.$key)" =~ ^[0-9]+$ ]] || fail "drive $i has no $key number: $paths"
        done
        for key in where vendor product revision serial nodes.#; do
            grep -q "^drives\.$i\.$key=" <<<"$paths" || fail "drive $i has no $key: $paths"
        done
    done
    for ((i = 0; i < left; i++)); do
        [ -n "$(json_at "$paths" left_out.$i.reason)" ] || fail "left-out device $i has no reason: $paths"
    done
}
