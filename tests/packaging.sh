#!/bin/sh
# Builds the way a packager does, in a scratch build tree: with Debian's
# default flags and -Werror, with another default work directory, with the
# tests turned off; and refuses to pretend the tests ran without GoogleTest.
set -eu
. "$(dirname "$0")/shell_helpers.sh"

source_dir=$1
scratch=$2 version=$3

rm -rf "$scratch"
mkdir -p "$scratch"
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
"$scratch/moved/desc_convert" --version | head -1 | grep -qx "desc_convert $version" || fail "--version"
# Nothing of the tests with BUILD_TESTING=OFF: no tests, no bench, no fuzzers.
[ ! -e "$scratch/moved/tests" ] && [ ! -e "$scratch/moved/bench" ] ||
    fail "something of the tests was configured with BUILD_TESTING=OFF"

# A packager's flags stand alone: no build type of ours is added after them.
CXXFLAGS=-O0 cmake -S "$source_dir" -B "$scratch/flags" -DBUILD_TESTING=OFF >"$scratch/flags.log"
flags=$scratch/flags/CMakeFiles/desc_convert.dir/flags.make
grep -q -- "-O0" "$flags" || fail "the packager's CXXFLAGS are lost"
grep -q -- "-O2" "$flags" && fail "a build type's flags follow the packager's"

# The dpkg test for a build whose work directory is not the default one,
# where it can run (status 77: skipped, and why).
dpkg_status=0
sh "$source_dir/tests/dpkg_test.sh" "$scratch/moved/desc_convert" "$scratch/moved/packaging/debian" \
    "$source_dir/README.md" "$source_dir/samples" /var/lib/korvel >"$scratch/dpkg.log" 2>&1 ||
    dpkg_status=$?
case $dpkg_status in
0) ;;
77) echo "the maintainer scripts with /var/lib/korvel: $(tail -1 "$scratch/dpkg.log")" ;;
*) tail -20 "$scratch/dpkg.log"; fail "the maintainer scripts with /var/lib/korvel" ;;
esac

# Fedora's default flags, -D_GLIBCXX_ASSERTIONS among them: the program
# still needs libc alone.
fedora="-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall"
fedora="$fedora -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3"
fedora="$fedora -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -fasynchronous-unwind-tables"
fedora="$fedora -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer"
CXXFLAGS=$fedora LDFLAGS="-Wl,-z,relro -Wl,--as-needed -Wl,-z,now" \
    cmake -S "$source_dir" -B "$scratch/fedora" -DBUILD_TESTING=OFF >"$scratch/fedora.log"
cmake --build "$scratch/fedora" -j4 >>"$scratch/fedora.log" 2>&1 ||
    { tail -20 "$scratch/fedora.log"; fail "Fedora's flags"; }
needed=$(readelf -d "$scratch/fedora/desc_convert" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = libc.so.6 ] || fail "with Fedora's flags the program needs $needed"

# The source tarball: the tracked files, the same bytes from two clones on
# two file systems, one made by root under umask 022 with other files lying
# in it, the other by another user under umask 077; its version the
# project's.
command -v git >/dev/null || { echo "packaged builds: fine (no git: the tarball untried)"; exit 0; }
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 ||
    { echo "packaged builds: fine (not a checkout: the tarball untried)"; exit 0; }
bundle=$scratch/sources.bundle
git -C "$source_dir" bundle create "$bundle" HEAD >/dev/null 2>&1 || fail "git bundle"
chmod 0644 "$bundle"
dist() {
    (umask "$1" && git -c advice.detachedHead=false clone -q "$bundle" "$2/clone" && sh "$2/clone/packaging/dist.sh" "$2/clone" \
        "desc_convert-$version" "$2/out")
}
first=$scratch/first
mkdir "$first"
dist 022 "$first"
mkdir -p "$first/clone/_build" "$first/clone/obj-x86_64"
echo swap >"$first/clone/.README.md.swp"
sh "$first/clone/packaging/dist.sh" "$first/clone" "desc_convert-$version" "$first/again"
cmp -s "$first/out/desc_convert-$version.tar.gz" "$first/again/desc_convert-$version.tar.gz" ||
    fail "untracked files change the tarball"
# The other user gets the sources in a place of its own, wherever the
# checkout lies.
elsewhere=$(mktemp -d /dev/shm/desc_convert.XXXXXX 2>/dev/null) || elsewhere=$(mktemp -d)
trap 'rm -rf "$elsewhere"' EXIT
if is_real_root && command -v setpriv >/dev/null; then
    cp "$bundle" "$elsewhere/sources.bundle"
    chown -R 65534:65534 "$elsewhere"
    (cd "$elsewhere" && setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$elsewhere" \
        sh -c "umask 077 && git -c advice.detachedHead=false clone -q sources.bundle clone &&
               sh clone/packaging/dist.sh clone 'desc_convert-$version' out") ||
        fail "another user's tarball"
else
    dist 077 "$elsewhere"
fi
tarball=$first/out/desc_convert-$version.tar.gz
cmp -s "$tarball" "$elsewhere/out/desc_convert-$version.tar.gz" ||
    fail "the tarballs of two clones differ"
echo "tarball: $(sha256sum "$tarball" | cut -d' ' -f1) from $(df --output=fstype "$first" | tail -1) and $(df --output=fstype "$elsewhere" | tail -1)"
listing=$(tar tvzf "$tarball")
echo "$listing" | grep -q "/LICENSE$" || fail "the tarball has no LICENSE"
echo "$listing" | grep -qv " 0/0 " && fail "the tarball names an owner"
echo "$listing" | grep -q "/_build/\|/obj-x86_64/\|\.swp$" && fail "the tarball holds untracked files"
tar xzf "$tarball" -C "$scratch" && sh "$scratch/desc_convert-$version/packaging/dist.sh" \
    "$scratch/desc_convert-$version" "desc_convert-$version" "$scratch/from-tarball" ||
    fail "dist from the unpacked tarball"
cmp -s "$tarball" "$scratch/from-tarball/desc_convert-$version.tar.gz" ||
    fail "the tarball made from the tarball differs"
grep -q "^Version: *$version\$" "$source_dir/packaging/rpm/desc-convert.spec" ||
    fail "desc-convert.spec's version is not $version"
echo "packaged builds: fine"
