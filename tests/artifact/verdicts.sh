# SPDX-License-Identifier: Apache-2.0
# Verdicts shared by the artifact checks: one line per check, and a count of
# the failed ones for the closing summary.
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() {
    echo "ok:   $*"
}
