#!/bin/sh
# desc-convert.spec as a packager takes it: rpmbuild from the source tarball,
# then into a scratch root with a database of its own, a version before the
# text layout, the upgrade (which converts), a reinstall (which runs
# nothing), a downgrade reverted by hand as its comments say, and an erase.
#
#   rpm_test.sh SOURCE_DIR SAMPLES VERSION
set -eu

source_dir=$1 samples=$2 version=$3
skip() {
    echo "skipped: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
for tool in rpm rpmbuild git; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ "$(id -u)" = 0 ] && [ -z "${FAKEROOTKEY-}" ] || skip "installing into a scratch root needs real root"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
name=desc_convert-$version
sh "$source_dir/packaging/dist.sh" "$source_dir" "$name" "$scratch" || fail "the source tarball"

echo "rpmbuild from the tarball"
rpmbuild -tb --nodeps --without check --define "_topdir $scratch/build" "$scratch/$name.tar.gz" \
    >"$scratch/rpmbuild.log" 2>&1 || { tail -30 "$scratch/rpmbuild.log"; fail "rpmbuild"; }
new=$(ls "$scratch"/build/RPMS/*/desc-convert-"$version"-1.*.rpm)
rpm -qlp "$new" | grep -qx /usr/bin/desc_convert || fail "the package lacks /usr/bin/desc_convert"

# A version before desc_convert, that ships nothing of it.
cat >"$scratch/old.spec" <<'EOF'
Name: desc-convert
Version: 1.2.0
Release: 1
Summary: a version before the text layout
License: MIT
BuildArch: noarch
%description
A version before the text layout, for the tests.
%files
EOF
rpmbuild -bb --define "_topdir $scratch/build" "$scratch/old.spec" >"$scratch/old.log" 2>&1 ||
    { tail -20 "$scratch/old.log"; fail "the old package"; }
old=$(ls "$scratch"/build/RPMS/noarch/desc-convert-1.2.0-1.noarch.rpm)

# The scriptlets run in the root: a shell and rm, and the C library they and
# the program need.
root=$scratch/root
mkdir -p "$root/bin" "$root/dev" "$root/tmp" "$root/var/tmp"
for tool in sh rm; do
    cp "$(readlink -f "/bin/$tool")" "$root/bin/$tool"
    for library in $(ldd "/bin/$tool" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }'); do
        mkdir -p "$root$(dirname "$library")"
        cp "$library" "$root$library"
    done
done
mknod -m 0666 "$root/dev/null" c 1 3
rpm --root "$root" --initdb
work=$root/usr/local/korvel

installed() {
    rpm --root "$root" -q desc-convert 2>/dev/null || echo none
}
rpm_do() {
    echo "$1"
    shift
    rpm --root "$root" --nodeps "$@" >"$scratch/rpm.out" 2>&1 || { cat "$scratch/rpm.out"; fail "rpm $*"; }
    ! grep -q "scriptlet failed\|warning" "$scratch/rpm.out" || { cat "$scratch/rpm.out"; fail "rpm $*"; }
}
rpm_do "the version before, with old-layout databases" -i "$old"
mkdir -p "$work"
cp "$samples/ethernet.desc" "$samples/fddi.desc" "$work/"
rpm_do "the upgrade to $version: converted" -U "$new"
[ "$(installed)" = "desc-convert-$version-1.$(rpm -qp --qf '%{arch}' "$new")" ] ||
    fail "installed: $(installed)"
grep -q "Database conversion complete" "$scratch/rpm.out" || fail "the upgrade did not convert"
for db in ethernet.desc fddi.desc; do
    cmp -s "$work/$db-1.3.0" "$samples/$db" || fail "upgrade: $db-1.3.0 is not the old file"
    grep -q : "$work/$db" || fail "upgrade: $db is not text"
done
reference=$scratch/reference
mkdir -p "$reference"
cp "$work/ethernet.desc" "$work/fddi.desc" "$reference/"

rpm_do "a reinstall: nothing runs" -U --replacepkgs "$new"
! grep -q "MAC address databases" "$scratch/rpm.out" || fail "the reinstall ran the program"

echo "the downgrade, reverted by hand first"
chroot "$root" /usr/bin/desc_convert --check --revert >/dev/null || fail "the check of the revert"
chroot "$root" /usr/bin/desc_convert --revert >/dev/null || fail "the revert"
rpm_do "then the older version" -U --oldpackage "$old"
[ "$(installed)" = desc-convert-1.2.0-1.noarch ] || fail "downgraded: $(installed)"
for db in ethernet.desc fddi.desc; do
    cmp -s "$work/$db" "$samples/$db" || fail "downgrade: $db is not the old file"
done
[ "$(ls "$work" | tr '\n' ' ')" = "ethernet.desc fddi.desc " ] || fail "downgrade left $(ls "$work")"

rpm_do "the upgrade again" -U "$new"
echo "half a text" >"$work/ethernet.desc.desc_convert-tmp"
rpm_do "the erase: the backups go, the databases stay" -e desc-convert
[ "$(ls "$work" | tr '\n' ' ')" = "ethernet.desc fddi.desc " ] || fail "erase left $(ls "$work")"
for db in ethernet.desc fddi.desc; do
    cmp -s "$work/$db" "$reference/$db" || fail "erase: $db is not the text"
done
echo "the RPM paths: fine"
