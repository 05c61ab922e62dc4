# What the shell tests share; each sources it:
#
#   . "$(dirname "$0")/shell_helpers.sh"

# Skipped, and why: ctest counts status 77 as a skip.
skip() {
    echo "skipped: $*"
    exit 77
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Skipped where one of the commands is missing.
need_commands() {
    for command in "$@"; do
        command -v "$command" >/dev/null || skip "$command is not installed"
    done
}

# Root that can install packages and become another user: not fakeroot's.
is_real_root() {
    [ "$(id -u)" = 0 ] && [ -z "${FAKEROOTKEY-}" ]
}

# Skipped, saying what needs it, where the test does not run as real root.
need_real_root() {
    is_real_root || skip "$* needs real root"
}

# The text layout of an old file of whole records, made here on its own:
# "address:description" a line, each field's bytes up to its first NUL.
text_of() {
    records=$(($(wc -c <"$1") / 78))
    record=0
    while [ "$record" -lt "$records" ]; do
        field_of "$1" $((record * 78)) 13
        printf :
        field_of "$1" $((record * 78 + 13)) 65
        printf '\n'
        record=$((record + 1))
    done
}

field_of() {
    dd if="$1" bs=1 skip="$2" count="$3" 2>/dev/null | tr '\0' '\n' | head -n 1 | tr -d '\n'
}
