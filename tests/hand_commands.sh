#!/bin/sh
# Every command that the README's upgrade and downgrade section and the RPM
# spec file give an administrator to run by hand (desc_convert, dpkg, rpm)
# runs with KORVEL_WORK_PATH unset, as the maintainer scripts do: each is
# "(unset KORVEL_WORK_PATH && ...)". The scripts themselves are held to the
# build's elsewhere.
#
#   hand_commands.sh SOURCE_DIR
set -eu
. "$(dirname "$0")/shell_helpers.sh"
source_dir=$1

# The README's inline code in that section, a span a line, its paragraphs'
# lines joined and the fenced blocks left out.
readme_spans() {
    awk '/^## / { inside = ($0 == "## Upgrade and downgrade"); next }
         inside && /^```/ { fenced = !fenced; next }
         inside && !fenced { text = text " " $0 }
         END {
             gsub(/  +/, " ", text)
             while (match(text, /`[^`]*`/)) {
                 print substr(text, RSTART + 1, RLENGTH - 2)
                 text = substr(text, RSTART + RLENGTH)
             }
         }' "$source_dir/README.md"
}

# The spec file's commands: those its comments show indented, a command's
# lines joined, and those its scriptlets print.
spec_commands() {
    awk '/^#     / { command = command " " substr($0, 2); next }
         command != "" { print command; command = "" }
         /echo "    \(/ { line = $0; sub(/.*echo "    /, "", line); sub(/" >&2$/, "", line); print line }' \
        "$source_dir/packaging/rpm/desc-convert.spec" | sed 's/^ *//; s/  */ /g'
}

commands=$(
    readme_spans
    spec_commands
)
checked=0
unset_first='(unset KORVEL_WORK_PATH && '
while IFS= read -r command; do
    case $command in
    *"desc_convert -"* | *"dpkg -"* | *"rpm -"*) ;;
    *) continue ;;
    esac
    checked=$((checked + 1))
    case $command in
    "$unset_first"*) ;;
    *) fail "a command that follows an inherited KORVEL_WORK_PATH: $command" ;;
    esac
done <<EOF2
$commands
EOF2
[ "$checked" -gt 0 ] || fail "no command was found to check"
echo "$checked commands run with KORVEL_WORK_PATH unset"
