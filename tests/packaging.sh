#!/bin/sh
# Builds the way a packager does, in a scratch build tree: with Debian's
# default flags and -Werror, with another default work directory, with the
# tests turned off; and refuses to pretend the tests ran without GoogleTest.
set -eu
source_dir=$1
scratch=$2 version=$3

rm -rf "$scratch"
mkdir -p "$scratch"
fail() {
    echo "FAILED: $*"
    exit 1
}
# -Werror alone, not Debian's own -Werror=format-security.
has_werror() {
    grep -qE -- '-Werror( |$)' "$1"
}

# Tests asked for, but no GoogleTest: the configuration says how to go on.
if cmake -S "$source_dir" -B "$scratch/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$scratch/no-gtest.log" 2>&1; then
    fail "the tests were configured without GoogleTest"
fi
grep -q "BUILD_TESTING=OFF" "$scratch/no-gtest.log" || fail "the error does not name BUILD_TESTING=OFF"

# Debian's flags, tests and all, warnings as errors: the test code too
# builds warning-free under them.
CXXFLAGS="-g -O2 -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2" \
    cmake -S "$source_dir" -B "$scratch/debian" -DDESC_CONVERT_WERROR=ON >"$scratch/debian.log"
cmake --build "$scratch/debian" -j4 >"$scratch/debian-build.log" 2>&1 ||
    { cat "$scratch/debian-build.log"; fail "Debian's flags give warnings"; }

# Another default work directory, the log default following it, and no
# -Werror unless asked.
cmake -S "$source_dir" -B "$scratch/moved" -DBUILD_TESTING=OFF \
    -DKORVEL_WORK_PATH_DEFAULT=/tmp/first >"$scratch/moved.log"
cmake -S "$source_dir" -B "$scratch/moved" -DKORVEL_WORK_PATH_DEFAULT=/var/lib/korvel >>"$scratch/moved.log"
has_werror "$scratch/moved/CMakeFiles/desc_convert.dir/flags.make" && fail "-Werror is on by default"
grep -q 'KORVEL_LOG_PATH_DEFAULT=\\"/var/lib/korvel/log\\"' "$scratch/moved/CMakeFiles/paths.dir/flags.make" ||
    fail "the log default did not follow the work default"
cmake --build "$scratch/moved" >/dev/null
"$scratch/moved/desc_convert" --help | grep -q "(default: /var/lib/korvel)" || fail "--help"
grep -q "/var/lib/korvel" "$scratch/moved/desc_convert.1" || fail "the man page's default"
strings "$scratch/moved/desc_convert" | grep -q "/usr/local/korvel" &&
    fail "a default path of its own stays in the binary"
"$scratch/moved/desc_convert" --version | grep -qx "desc_convert $version" || fail "--version"
# Nothing of the tests with BUILD_TESTING=OFF: no tests, no bench, no fuzzers.
[ ! -e "$scratch/moved/tests" ] && [ ! -e "$scratch/moved/bench" ] ||
    fail "something of the tests was configured with BUILD_TESTING=OFF"

# A packager's flags stand alone: no build type of ours is added after them.
CXXFLAGS=-O0 cmake -S "$source_dir" -B "$scratch/flags" -DBUILD_TESTING=OFF >"$scratch/flags.log"
flags=$scratch/flags/CMakeFiles/desc_convert.dir/flags.make
grep -q -- "-O0" "$flags" || fail "the packager's CXXFLAGS are lost"
grep -q -- "-O2" "$flags" && fail "a build type's flags follow the packager's"

# The source tarball: the version from the project, the same bytes twice.
cmake --build "$scratch/moved" --target dist >/dev/null
tarball=$scratch/moved/desc_convert-$version.tar.gz
cp "$tarball" "$scratch/first.tar.gz"
touch "$source_dir/LICENSE" # a fresh checkout's times: the epoch stands for them
SOURCE_DATE_EPOCH=1700000000 cmake --build "$scratch/moved" --target dist >/dev/null
cp "$tarball" "$scratch/second.tar.gz"
SOURCE_DATE_EPOCH=1700000000 cmake --build "$scratch/moved" --target dist >/dev/null
cmp -s "$tarball" "$scratch/second.tar.gz" || fail "the tarball differs under one SOURCE_DATE_EPOCH"
tar tzf "$tarball" | grep -qx "desc_convert-$version/LICENSE" || fail "the tarball has no LICENSE"
tar tzf "$tarball" | grep -q "/build" && fail "the tarball holds a build tree"
echo "packaged builds: fine"
