#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The API reference: Doxygen builds it without a warning (an undocumented
# public name is one), and it documents every function libkel.so exports,
# so that a new export cannot go without its contract.
#
# usage: check_reference.sh DOXYGEN DOXYFILE EXPORT_MAP
set -u

if [ $# -ne 3 ]; then
    echo "usage: $0 DOXYGEN DOXYFILE EXPORT_MAP" >&2
    exit 2
fi
doxygen=$1 doxyfile=$2 map=$3

# shellcheck source=../artifact/verdicts.sh
. "$(dirname "${BASH_SOURCE[0]}")/../artifact/verdicts.sh"

cd "$(dirname "$doxyfile")" || exit 1
if "$doxygen" "$doxyfile"; then
    pass "Doxygen builds the reference without a warning"
else
    fail "Doxygen reported warnings (above)"
fi

# The index of documented functions lists each one as "<li>name()".
documented=$(cat html/globals_func*.html 2>/dev/null | sed -n 's/^<li>\([A-Za-z_0-9]*\)()&#160;.*/\1/p' | sort -u)
exported=$(sed -n 's/^ *\([A-Za-z_][A-Za-z_0-9]*\);$/\1/p' "$map" | sort -u)
if [ -z "$exported" ]; then
    fail "no exported names read from $map"
fi
missing=$(comm -23 <(echo "$exported") <(echo "$documented") | tr '\n' ' ')
if [ -z "$missing" ]; then
    pass "all $(wc -l <<<"$exported") exported functions are in the reference"
else
    fail "exported but not in the reference: $missing"
fi

if [ "$failures" -ne 0 ]; then
    echo "reference: $failures check(s) failed"
    exit 1
fi
echo "reference: complete"
