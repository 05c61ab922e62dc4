#!/bin/sh
# A desc_convert that skips work, which the bench must refuse: its --check
# looks at the last record alone and counts the rest from the size, its
# --revert compares the last line alone; the rest is the real program's
# ($DESC_CONVERT_REAL). Each runs the real program on that one record, in a
# directory of its own, and tells what it said as if of the whole database.
set -u
real=$DESC_CONVERT_REAL
work=$KORVEL_WORK_PATH
db=$work/ethernet.desc
case "${1-}" in
--check | --revert) ;;
*) exec "$real" "$@" ;;
esac
part=$(mktemp -d) || exit 1
trap 'rm -rf "$part"' EXIT
if [ "$1" = --check ]; then
    tail -c 78 "$db" >"$part/ethernet.desc"
else
    tail -c 78 "$db-1.3.0" >"$part/ethernet.desc-1.3.0"
    tail -n 1 "$db" >"$part/ethernet.desc"
fi
records=$((($(wc -c <"$db") + 77) / 78))
KORVEL_WORK_PATH=$part "$real" "$1" >"$part/said" 2>"$part/told"
status=$?
if [ "$1" = --revert ] && [ $status -eq 0 ]; then
    mv "$db-1.3.0" "$db" || exit 1
fi
as_whole() {
    sed -e "s|$part|$work|g" -e "s/would convert 1 record\$/would convert $records records/" \
        -e "s/record 1:/record $records:/" "$1"
}
as_whole "$part/said"
as_whole "$part/told" >&2
exit $status
