#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that a built libkel.so is the shipping artifact: a soft-float
# ARMv7 EABI5 shared object that needs nothing but the C library, exports
# exactly the names of the version script, leaves undefined only names the
# platform provides, and runs no code of its own when it is loaded.
#
# usage: check_library.sh LIBKEL_SO VERSION_SCRIPT ALLOWED_UNDEFINED READELF NM
set -u

if [ $# -ne 5 ]; then
    echo "usage: $0 LIBKEL_SO VERSION_SCRIPT ALLOWED_UNDEFINED READELF NM" >&2
    exit 2
fi
lib=$1 map=$2 allowed=$3 readelf=$4 nm=$5

. "$(dirname "${BASH_SOURCE[0]}")/verdicts.sh"
# check WHAT_HOLDS WHAT_IS_WRONG COMMAND...: one verdict from COMMAND's status
check() {
    local holds=$1 wrong=$2
    shift 2
    if "$@"; then pass "$holds"; else fail "$wrong"; fi
}
lacks() { ! grep -q -- "$1" <<<"$2"; }
contains() { [[ "$1" == *"$2"* ]]; }
indent() { sed 's/^/        /'; }

for f in "$lib" "$map" "$allowed"; do
    [ -r "$f" ] || { echo "FAIL: cannot read $f"; exit 1; }
done

header=$("$readelf" -h "$lib") || { echo "FAIL: $readelf cannot read $lib"; exit 1; }
field() { sed -n "s/^ *$1: *//p" <<<"$header"; }

# --- ELF header ------------------------------------------------------------
check "ELF32" "class is '$(field Class)', expected ELF32" [ "$(field Class)" = "ELF32" ]
check "machine ARM" "machine is '$(field Machine)', expected ARM" [ "$(field Machine)" = "ARM" ]
check "shared object" "type is '$(field Type)', expected DYN" [ "$(field Type | cut -d' ' -f1)" = "DYN" ]
flags=$(field Flags)
check "EABI version 5" "e_flags '$flags' do not say Version5 EABI" contains "$flags" "Version5 EABI"
check "soft-float ABI in e_flags" "e_flags '$flags' do not say soft-float ABI" contains "$flags" "soft-float ABI"

# --- Build attributes ------------------------------------------------------
attributes=$("$readelf" -A "$lib")
cpu_arch=$(sed -n 's/^ *Tag_CPU_arch: *//p' <<<"$attributes")
check "Tag_CPU_arch v7" "Tag_CPU_arch is '${cpu_arch:-absent}', expected v7" [ "$cpu_arch" = "v7" ]
vfp_args=$(sed -n 's/^ *Tag_ABI_VFP_args: *//p' <<<"$attributes")
case "$vfp_args" in
    "" | "AAPCS (base variant)") pass "floating-point arguments in core registers" ;;
    *) fail "Tag_ABI_VFP_args is '$vfp_args': the hard-float calling convention" ;;
esac
fp_arch=$(sed -n 's/^ *Tag_FP_arch: *//p' <<<"$attributes")
check "no VFP instructions" "Tag_FP_arch is '$fp_arch': the library uses VFP instructions" [ -z "$fp_arch" ]

# --- Dynamic section -------------------------------------------------------
dynamic=$("$readelf" -d "$lib")
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
check "soname libkel.so" "soname is '${soname:-absent}', expected libkel.so" [ "$soname" = "libkel.so" ]
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ' | sed 's/ $//')
check "NEEDED libc.so.6 only" "NEEDED is '$needed', expected exactly libc.so.6" [ "$needed" = "libc.so.6" ]
check "no text relocations" "text relocations (code not position independent)" lacks '(TEXTREL)' "$dynamic"

# --- Exports against the version script ------------------------------------
# nm -D may print name@VERSION; absolute symbols are version nodes.
strip_version() { sed 's/@.*//'; }
expected=$(perl -0pe 's{/\*.*?\*/}{}gs' "$map" |
    awk '/global:/ {on = 1; sub(/.*global:/, "")} /local:/ {on = 0} on' |
    tr ';' '\n' | tr -d ' \t\r{}' | grep -v '^$' | sort -u)
exported=$("$nm" -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | strip_version | sort -u)
exported_functions=$("$nm" -D --defined-only "$lib" | awk '$2 ~ /^[TtWi]$/ {print $3}' | strip_version | sort -u)

missing=$(comm -23 <(echo "$expected") <(echo "$exported_functions"))
extra=$(comm -13 <(echo "$expected") <(echo "$exported"))
if [ -z "$missing" ] && [ -z "$extra" ]; then
    pass "exports are exactly the $(echo "$expected" | wc -l) functions of $(basename "$map")"
else
    if [ -n "$missing" ]; then
        fail "listed in $(basename "$map") but not exported as functions:"
        indent <<<"$missing"
    fi
    if [ -n "$extra" ]; then
        fail "exported but not listed in $(basename "$map"):"
        indent <<<"$extra"
    fi
fi

# --- Undefined symbols against the allow-list ------------------------------
patterns=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$allowed" | grep -v '^$')
undefined=$("$nm" -D --undefined-only "$lib" | awk '{print $NF}' | strip_version | sort -u)
unexpected=""
for symbol in $undefined; do
    ok=0
    while IFS= read -r pattern; do
        # shellcheck disable=SC2254
        case "$symbol" in $pattern) ok=1; break ;; esac
    done <<<"$patterns"
    [ $ok = 1 ] || unexpected+="$symbol"$'\n'
done
if [ -z "$unexpected" ]; then
    pass "$(echo "$undefined" | grep -c .) undefined symbols, all on $(basename "$allowed")"
else
    fail "undefined symbols not on $(basename "$allowed"):"
    printf '%s' "$unexpected" | indent
fi

# --- Load-time code ----------------------------------------------------------
# Loading the library runs nothing of its own: its state is all zero at load.
# .init_array may hold only the C run-time's frame_dummy; a static object
# that needs constructing would add an entry of its own.
init_entries=$("$readelf" -x .init_array "$lib" 2>/dev/null |
    awk '/^ *0x/ {for (i = 2; i <= 5 && i <= NF; i++) if (length($i) == 8 && $i ~ /^[0-9a-f]+$/) print $i}')
init_names=""
for word in $init_entries; do
    # Words are little-endian; a Thumb function's address has its low bit set.
    address=$(( 16#${word:6:2}${word:4:2}${word:2:2}${word:0:2} & ~1 ))
    name=$("$nm" "$lib" | awk -v a="$(printf '%08x' "$address")" '$1 == a && $2 ~ /^[Tt]$/ {print $3; exit}')
    init_names+="${init_names:+ }${name:-0x$(printf '%x' "$address")}"
done
check "no load-time code (.init_array: ${init_names:-empty})" \
    "code runs at load: .init_array holds ${init_names}" \
    [ -z "$(tr ' ' '\n' <<<"$init_names" | grep -v -e '^$' -e '^frame_dummy$')" ]

if [ $failures -ne 0 ]; then
    echo "$lib: $failures check(s) failed"
    exit 1
fi
echo "$lib: the shipping artifact is as required"
