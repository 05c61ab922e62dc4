#!/bin/sh
# The program starts without the C++ runtime: a dynamic one needs the C
# library alone (glibc's or musl's), and a static one holds nothing of
# libstdc++ (no exceptions, no type information, no guards of statics).
#
#   needs_only_libc.sh PROGRAM
set -eu
. "$(dirname "$0")/shell_helpers.sh"

program=$1
need_commands readelf
readelf -h "$program" >/dev/null || fail "$program is not a program readelf can read"
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case $needed in
"libc.so.6 " | "libc.so ") ;;
"")
    readelf -S "$program" | grep -q '\.symtab' || fail "$program has no symbols to look at"
    runtime=$(readelf -sW "$program" | grep -E ' (_ZSt|_ZNSt|__cxa_guard|__cxa_throw|__gxx_personality)' || true)
    [ -z "$runtime" ] || fail "the static program holds the C++ runtime: $runtime"
    ;;
*) fail "the program needs $needed" ;;
esac
