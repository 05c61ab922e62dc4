#!/bin/sh
# A throwaway package whose maintainer scripts are the README's, taken from it
# as they stand, installed with a real dpkg into a scratch root as dpkg --root
# runs them (on the host, with DPKG_ROOT set), nothing set by hand: a first
# install, an upgrade over old-layout databases, downgrades, upgrades, a
# failure and its recovery, a refused upgrade and a purge. The bytes of the
# databases are checked after each step, and decoys outside the root, a
# KORVEL_WORK_PATH inherited from the administrator and the host's own work
# directory, must never be touched.
#
#   dpkg_test.sh DESC_CONVERT README SAMPLES WORK_DEFAULT
set -eu

program=$1 readme=$2 samples=$3 default=$4
skip() {
    echo "skipped: $*"
    exit 77
}
command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null || skip "dpkg is not installed"
[ "$(id -u)" = 0 ] && [ -z "${FAKEROOTKEY-}" ] ||
    skip "installing a package, even in a scratch root, needs real root"
[ "$default" = /usr/local/korvel ] ||
    skip "the README's postrm names /usr/local/korvel, and this build's default is $default"

scratch=$(mktemp -d)
host_decoy=
cleanup() {
    rm -rf "$scratch"
    [ -z "$host_decoy" ] || rm -rf "$host_decoy"
}
trap cleanup EXIT
root=$scratch/root work=$scratch/root$default
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"

# An administrator's setting, which the package's scripts must not follow,
# and the host's own work directory, where there is none yet.
KORVEL_WORK_PATH=$scratch/decoy
export KORVEL_WORK_PATH
mkdir -p "$KORVEL_WORK_PATH"
cp "$samples/ethernet.desc" "$samples/fddi.desc" "$KORVEL_WORK_PATH/"
if [ ! -e "$default" ]; then
    host_decoy=$default
    mkdir -p "$host_decoy"
    cp "$samples/ethernet.desc" "$samples/fddi.desc" "$host_decoy/"
else
    echo "note: $default exists on this host; it is not used as a decoy"
fi

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The README's maintainer scripts, as they stand there.
extract_scripts() {
    awk -v to="$1" -f "$(dirname "$0")/readme_scripts.awk" "$readme"
}

expect_decoys_untouched() {
    for decoy in "$KORVEL_WORK_PATH" $host_decoy; do
        for db in ethernet.desc fddi.desc; do
            cmp -s "$decoy/$db" "$samples/$db" || fail "$1: $decoy/$db was touched"
        done
        [ "$(ls "$decoy" | wc -l)" = 2 ] || fail "$1: files were added to $decoy"
    done
}

# package VERSION [readme|fail]: with desc_convert and the README's scripts,
# or with a preinst that fails, or with neither (a version before 1.3.0, or
# one after it that only reads the text).
package() {
    dir=$scratch/pkg-$1
    mkdir -p "$dir/DEBIAN"
    cat >"$dir/DEBIAN/control" <<EOF
Package: korvel-desc-test
Version: $1
Architecture: all
Maintainer: desc_convert tests <tests@example.invalid>
Description: throwaway package for desc_convert's maintainer scripts
EOF
    case ${2-} in
    readme)
        mkdir -p "$dir/usr/bin"
        cp "$program" "$dir/usr/bin/desc_convert"
        extract_scripts "$dir/DEBIAN"
        for script in preinst postinst prerm postrm; do
            [ -s "$dir/DEBIAN/$script" ] || fail "the README gives no $script"
            chmod 0755 "$dir/DEBIAN/$script"
        done
        ;;
    fail)
        printf '#!/bin/sh\nexit 1\n' >"$dir/DEBIAN/preinst"
        chmod 0755 "$dir/DEBIAN/preinst"
        ;;
    esac
    dpkg-deb --root-owner-group --build "$dir" "$scratch/$1.deb" >/dev/null
}

run_dpkg() {
    dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@" >"$scratch/dpkg.out" 2>&1
}

# "installed 1.3.0", or "not-installed" where dpkg knows no version.
package_status() {
    status=$(dpkg-query --root="$root" -W -f '${db:Status-Status} ${Version}' korvel-desc-test \
        2>/dev/null) || status=not-installed
    echo "${status% }"
}

# The old-layout databases, and their text as the program makes it.
reference=$scratch/reference
mkdir -p "$reference"
cp "$samples/ethernet.desc" "$samples/fddi.desc" "$reference/"
KORVEL_WORK_PATH=$reference DPKG_ROOT= "$program" >/dev/null

lay_out_old() {
    rm -rf "$work"
    mkdir -p "$work"
    cp "$samples/ethernet.desc" "$samples/fddi.desc" "$work/"
}

expect_old() {
    for db in ethernet.desc fddi.desc; do
        cmp -s "$work/$db" "$samples/$db" || fail "$1: $db is not the old file"
        [ ! -e "$work/$db-1.3.0" ] || fail "$1: $db-1.3.0 is left"
    done
}

expect_converted() {
    for db in ethernet.desc fddi.desc; do
        cmp -s "$work/$db" "$reference/$db" || fail "$1: $db is not the text"
        cmp -s "$work/$db-1.3.0" "$samples/$db" || fail "$1: $db-1.3.0 is not the old file"
    done
}

expect_status() {
    [ "$(package_status)" = "$2" ] || fail "$1: the package is $(package_status), not $2"
}

step() {
    echo "$1"
    shift
    if ! run_dpkg "$@"; then
        cat "$scratch/dpkg.out" >&2
        fail "dpkg $* failed"
    fi
    expect_decoys_untouched "$*"
}

package 1.2.0
package 1.3.0 readme
package 1.4.0
package 1.1.0 fail

step "a first install, with no work directory: nothing to convert" -i "$scratch/1.3.0.deb"
expect_status "first install" "installed 1.3.0"
[ ! -e "$root/usr/local" ] || fail "first install: it made $(find "$root/usr/local")"
step "its purge" --purge korvel-desc-test
expect_status "first purge" "not-installed"

step "a version before desc_convert" -i "$scratch/1.2.0.deb"
echo "upgrade over old-layout databases, a backup in the way: configure fails"
lay_out_old
echo "somebody's own file" >"$work/ethernet.desc-1.3.0"
run_dpkg -i "$scratch/1.3.0.deb" && fail "the upgrade succeeded over a backup in the way"
expect_status "failed configure" "half-configured 1.3.0"
expect_decoys_untouched "failed configure"
grep -q "neither text nor the old file its backup holds" "$scratch/dpkg.out" ||
    fail "failed configure: dpkg's output does not say why"
cmp -s "$work/ethernet.desc" "$samples/ethernet.desc" || fail "failed configure: ethernet.desc changed"
mv "$work/ethernet.desc-1.3.0" "$scratch/moved"
step "the backup moved away, dpkg --configure -a" --configure -a
expect_converted "recovered configure"
expect_status "recovered configure" "installed 1.3.0"

step "downgrade to 1.2.0" -i "$scratch/1.2.0.deb"
expect_old downgrade
expect_status downgrade "installed 1.2.0"

step "upgrade to 1.3.0" -i "$scratch/1.3.0.deb"
expect_converted upgrade
expect_status upgrade "installed 1.3.0"

step "upgrade to 1.4.0, which reads the text" -i "$scratch/1.4.0.deb"
expect_converted "upgrade past 1.3.0"
step "back to 1.3.0" -i "$scratch/1.3.0.deb"
expect_converted "downgrade to 1.3.0"

echo "a downgrade whose preinst fails: abort-upgrade converts again"
run_dpkg -i "$scratch/1.1.0.deb" && fail "the failing downgrade succeeded"
expect_converted "abort-upgrade"
expect_status "abort-upgrade" "installed 1.3.0"

echo "an upgrade over a database that cannot be converted: preinst stops it"
forging=$scratch/forging
cp "$samples/ethernet.desc" "$forging"
# One more record: address "aa", a description holding a line feed.
{
    printf 'aa'
    head -c 11 /dev/zero
    printf 'evil\n0800200c9a66:forged'
    head -c 39 /dev/zero
} >>"$forging"
cp "$forging" "$work/ethernet.desc"
rm "$work/ethernet.desc-1.3.0"
run_dpkg -i "$scratch/1.3.0.deb" && fail "the upgrade succeeded over a line feed in a record"
grep -q "the description holds a line feed" "$scratch/dpkg.out" ||
    fail "refused upgrade: dpkg's output does not say why"
cmp -s "$work/ethernet.desc" "$forging" || fail "refused upgrade: ethernet.desc changed"
[ ! -e "$work/ethernet.desc-1.3.0" ] || fail "refused upgrade: a backup was made"
cp "$samples/ethernet.desc" "$work/ethernet.desc"
step "the record mended, the upgrade again" -i "$scratch/1.3.0.deb"
expect_converted "mended upgrade"
expect_status "mended upgrade" "installed 1.3.0"

step "purge" --purge korvel-desc-test
expect_status purge "not-installed"
for db in ethernet.desc fddi.desc; do
    cmp -s "$work/$db" "$reference/$db" || fail "purge: $db is not the text"
    [ ! -e "$work/$db-1.3.0" ] || fail "purge: $db-1.3.0 is left"
done
[ ! -e "$work/desc_convert.lock" ] || fail "a lock file is left"

echo "all steps passed"
