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
