#!/bin/sh
# Builds desc_convert as a distribution does: a minimal debian/ of its own in
# a scratch copy of the source, dpkg-buildpackage with the tests off, the
# package checked and installed into a scratch root; then the tests run by
# dh_auto_test as a build daemon runs them, as a user under fakeroot, where
# each passes or is skipped, and none fails.
#
#   debian_build.sh SOURCE_DIR VERSION
set -eu

. "$(dirname "$0")/shell_helpers.sh"

source_dir=$1 version=$2
need_commands dh dpkg-buildpackage fakeroot setpriv
need_real_root "installing the package and building as another user"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
src=$scratch/desc-convert-$version
mkdir -p "$src"
(cd "$source_dir" && tar cf - --exclude='./build*' --exclude=./.git .) | (cd "$src" && tar xf -)

mkdir -p "$src/debian/source"
echo "3.0 (native)" >"$src/debian/source/format"
cat >"$src/debian/control" <<'EOF'
Source: desc-convert
Section: net
Priority: optional
Maintainer: desc_convert tests <tests@example.invalid>
Build-Depends: debhelper-compat (= 13), cmake, libgtest-dev <!nocheck>, strace <!nocheck>
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: desc-convert
Architecture: any
Depends: ${shlibs:Depends}, ${misc:Depends}
Description: hardware-address description databases from records to text
 Converts a networking package's two databases in place from old 78-byte
 records to text lines, keeping the old files beside them.
EOF
# The README's debian/rules, which takes the maintainer scripts from dh's
# build directory.
awk '/^```make$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$source_dir/README.md" \
    >"$src/debian/rules"
head -1 "$src/debian/rules" | grep -qx '#!/usr/bin/make -f' || fail "the README gives no debian/rules"
chmod 0755 "$src/debian/rules"
cat >"$src/debian/changelog" <<EOF
desc-convert ($version) unstable; urgency=medium

  * A build of the test suite.

 -- desc_convert tests <tests@example.invalid>  Thu, 24 Dec 2026 00:00:00 +0000
EOF
cp "$src/LICENSE" "$src/debian/copyright"

(cd "$src" && dpkg-checkbuilddeps -Pnocheck) >/dev/null 2>&1 || skip "build dependencies are missing"
echo "dpkg-buildpackage, tests off"
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=4" dpkg-buildpackage -us -uc -b) \
    >"$scratch/build.log" 2>&1 || { tail -40 "$scratch/build.log"; fail "dpkg-buildpackage"; }
grep -q "tests/" "$scratch/build.log" && fail "nocheck still built something of the tests"
deb=$(ls "$scratch"/desc-convert_"$version"_*.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/desc_convert ./usr/share/man/man1/desc_convert.1.gz; do
    echo "$contents" | grep -q " $file\$" || fail "the package lacks $file"
done

root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# A first install: its scripts run, and find nothing to convert.
dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null -i "$deb" \
    >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "the install"; }
dpkg-deb -I "$deb" | grep -q " postinst" || fail "the package has no postinst"
# The package's maintainer scripts are those the build wrote, up to what
# dh_installdeb adds; the clean takes the copies away.
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
    sed '/^#DEBHELPER#$/,$d' "$src"/obj-*/packaging/debian/$script >"$scratch/$script.built"
    head -n "$(wc -l <"$scratch/$script.built")" "$scratch/control/$script" | cmp -s - "$scratch/$script.built" ||
        fail "the package's $script is not the one the build wrote"
done
(cd "$src" && debian/rules clean) >"$scratch/clean.log" 2>&1 || { cat "$scratch/clean.log"; fail "the clean"; }
for script in postinst prerm postrm; do
    [ ! -e "$src/debian/desc-convert.$script" ] || fail "the clean left debian/desc-convert.$script"
done
"$root/usr/bin/desc_convert" --version | head -1 | grep -qx "desc_convert $version" ||
    fail "the installed program"

# The tests as a build daemon runs them: another user, fakeroot's root, in
# the scratch tree it owns, wherever the checkout lies.
echo "dh_auto_test as a user under fakeroot"
chown -R 65534:65534 "$scratch"
chmod 0755 "$scratch"
cd "$scratch"
as_user() {
    setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$scratch" "$@"
}
if command -v lintian >/dev/null; then
    as_user lintian "$deb" || fail "lintian"
fi
(cd "$src" && as_user sh -c 'dh_auto_configure -B obj-user && dh_auto_build -B obj-user -- -j4') \
    >"$scratch/user-build.log" 2>&1 || { tail -40 "$scratch/user-build.log"; fail "the user's build"; }
(cd "$src" && as_user env DEB_BUILD_OPTIONS=parallel=4 fakeroot dh_auto_test -B obj-user) \
    >"$scratch/test.log" 2>&1 || { grep -E -A30 "Failed|\*\*\*" "$scratch/test.log"; fail "a test failed"; }
grep -E "tests passed" "$scratch/test.log" || fail "no tests ran"
echo "skipped: $(grep -c '\*\*\*Skipped' "$scratch/test.log")"
echo "the distribution build: fine"
