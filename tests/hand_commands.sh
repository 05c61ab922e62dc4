#!/bin/sh
# Every command that the README's upgrade and downgrade section and
# desc-convert.spec give an administrator to run by hand (desc_convert,
# dpkg, rpm) runs with KORVEL_WORK_PATH unset, as the maintainer scripts do:
# each is "(unset KORVEL_WORK_PATH && ...)". The scripts themselves are held
# to the build's elsewhere.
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

# desc-convert.spec's commands: those its comments show indented and those its
# scriptlets and its macros print indented, a command's lines joined.
rpm_package_commands() {
    awk '/^#     / { command = command " " substr($0, 2); next }
         /echo "    / {
             line = $0; sub(/.*echo "/, "", line); sub(/" >&2( \\)?$/, "", line)
             command = command " " line; if (line ~ /&&$/) next
         }
         command != "" { print command; command = "" }' \
        "$source_dir/packaging/rpm/desc-convert.spec" | sed 's/^ *//; s/  */ /g'
}

# Each of the administrator's commands among the lines on stdin starts by
# unsetting the setting; WHERE must give at least one.
expect_unset_first() {
    checked=0
    while IFS= read -r command; do
        case $command in
        *"desc_convert -"* | *"dpkg -"* | *"rpm -"*) ;;
        *) continue ;;
        esac
        checked=$((checked + 1))
        case $command in
        "(unset KORVEL_WORK_PATH && "*) ;;
        *) fail "$1 gives a command that follows an inherited KORVEL_WORK_PATH: $command" ;;
        esac
    done
    [ "$checked" -gt 0 ] || fail "$1 gives no command to check: has it moved?"
    echo "$1: $checked commands, each with KORVEL_WORK_PATH unset"
}

readme_spans | expect_unset_first "the README's upgrade and downgrade section"
rpm_package_commands | expect_unset_first "desc-convert.spec"
