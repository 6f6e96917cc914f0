# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the script tests that count failed checks share.  A test sources it
# after `set -u`:
#   WORK       a fresh directory, removed when the test ends;
#   fail TEXT  reports a failed check and counts it;
#   finish TEXT ends the test: exit 1 after any failed check, else prints
#              TEXT and exits 0.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "$*"
    exit 0
}
