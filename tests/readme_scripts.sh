#!/bin/sh
# The README's maintainer scripts are the build's, written for the default
# work directory.
#
#   readme_scripts.sh SOURCE_DIR
set -eu
. "$(dirname "$0")/shell_helpers.sh"
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
awk -v to="$scratch" -f "$source_dir/tests/readme_scripts.awk" "$source_dir/README.md"
for script in postinst prerm postrm; do
    sed 's|@KORVEL_WORK_PATH_DEFAULT@|/usr/local/korvel|' "$source_dir/packaging/debian/$script.in" |
        diff - "$scratch/$script" || fail "the README's $script is not packaging/debian/$script.in"
done
