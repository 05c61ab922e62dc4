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

# Why strace cannot inject failures here, or nothing where it can.
strace_unusable() {
    if ! command -v strace >/dev/null; then
        echo "strace is not installed"
    elif ! strace -f -qq -o /dev/null true >/dev/null 2>&1; then
        echo "strace cannot trace here (ptrace is refused)"
    fi
}

# with_failing_writes FILE COMMAND...: COMMAND, and every process it starts,
# with each write to FILE failing with EIO, as on a failing disk: a failure
# no dry run can foresee, since a dry run writes nothing. FILE's directory
# must exist; strace knows a file by the path the kernel shows for it.
with_failing_writes() {
    failing=$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")
    shift
    writes=write,writev,pwrite64,pwritev,pwritev2
    # LeakSanitizer cannot work under ptrace, where a sanitized build runs.
    ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=$writes \
        -e inject=$writes:error=EIO -P "$failing" "$@"
}
