#!/bin/sh
# desc-convert.spec as a packager takes it: rpmbuild from the source tarball,
# then into a scratch root with a database of its own and a decoy
# KORVEL_WORK_PATH inherited throughout: a version before the text layout,
# the upgrade (which converts, and reverts nothing), a reinstall (which runs
# nothing), one stopped before its end, the downgrade after it (which the
# trigger reverts in time, and what the older version's scriptlets see
# then), a downgrade whose older pre-install scriptlet fails (this version
# stays, over the texts), a downgrade reverted by hand as the comments say,
# an upgrade whose check fails (nothing changes, and the output says so and
# what to run), a downgrade whose revert is refused (the texts stay, and the
# output says how to go on), this version put back (which runs nothing),
# first installs over old databases (converted, or where the check fails,
# what to run), over texts (nothing runs), an upgrade under a file-size
# limit (the check foresees it: nothing changes, and the output says so and
# what to run), one whose run meets an I/O error injected with strace, which
# no check foresees (the output says which database changed and what to
# run), and erases with what killed runs leave.
#
#   rpm_test.sh SOURCE_DIR SAMPLES VERSION
set -eu
. "$(dirname "$0")/shell_helpers.sh"

source_dir=$1 samples=$2 version=$3
need_commands rpm rpmbuild git chattr
need_real_root "installing into a scratch root"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
name=desc_convert-$version
sh "$source_dir/packaging/dist.sh" "$source_dir" "$name" "$scratch" || fail "the source tarball"

echo "rpmbuild from the tarball"
# Four jobs, as the rest of the suite runs beside it.
rpmbuild -tb --nodeps --without check --define "_topdir $scratch/build" --define "_smp_ncpus_max 4" \
    "$scratch/$name.tar.gz" \
    >"$scratch/rpmbuild.log" 2>&1 || { tail -30 "$scratch/rpmbuild.log"; fail "rpmbuild"; }
new=$(ls "$scratch"/build/RPMS/*/desc-convert-"$version"-1.*.rpm)
rpm -qlp "$new" | grep -qx /usr/bin/desc_convert || fail "the package lacks /usr/bin/desc_convert"
# A comment among the scriptlets would be kept in the one before it.
! rpm -qp --scripts --triggers "$new" | grep -q '^[[:space:]]*#' ||
    fail "a scriptlet holds a comment: $(rpm -qp --scripts --triggers "$new")"

# A version before desc_convert, that ships nothing of it. Its scriptlets
# say which layout they see (a backup stands beside the texts only), and
# its pre-install scriptlet fails where /var/tmp/fail-pre exists.
cat >"$scratch/old.spec" <<'EOF'
Name: desc-convert
Version: 1.2.0
Release: 1
Summary: a version before the text layout
License: MIT
BuildArch: noarch
%define seen() if [ -e /usr/local/korvel/ethernet.desc-1.3.0 ]; then layout=texts; else layout="old files"; fi; echo "1.2.0's %%%1 sees the $layout"
%description
A version before the text layout, for the tests.
%pretrans
%{seen pretrans}
%pre
%{seen pre}
[ ! -e /var/tmp/fail-pre ]
%post
%{seen post}
%posttrans
%{seen posttrans}
%preun
%{seen preun}
%postun
%{seen postun}
%files
EOF
rpmbuild -bb --define "_topdir $scratch/build" "$scratch/old.spec" >"$scratch/old.log" 2>&1 ||
    { tail -20 "$scratch/old.log"; fail "the old package"; }
old=$(ls "$scratch"/build/RPMS/noarch/desc-convert-1.2.0-1.noarch.rpm)

# The scriptlets run in the root: a shell, rm and mkdir, and the C library
# they and the program need.
root=$scratch/root
mkdir -p "$root/bin" "$root/dev" "$root/tmp" "$root/var/tmp"
for tool in sh rm mkdir; do
    cp "$(readlink -f "/bin/$tool")" "$root/bin/$tool"
    for library in $(ldd "/bin/$tool" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }'); do
        mkdir -p "$root$(dirname "$library")"
        cp "$library" "$root$library"
    done
done
mknod -m 0666 "$root/dev/null" c 1 3
rpm --root "$root" --initdb
work=$root/usr/local/korvel

# An administrator's setting, which neither the scriptlets nor the commands
# the comments give may follow: old databases, that a conversion would take
# on, where the step converts, and converted ones, that a revert would take
# back, where it reverts.
decoy=$root/decoy
mkdir -p "$decoy/converted" "$decoy/old"
for db in ethernet.desc fddi.desc; do
    text_of "$samples/$db" >"$decoy/converted/$db"
    cp "$samples/$db" "$decoy/converted/$db-1.3.0"
    cp "$samples/$db" "$decoy/old/$db"
done
cp -a "$decoy" "$scratch/decoy-before"
expect_decoy_untouched() {
    diff -r "$scratch/decoy-before" "$decoy" >/dev/null || fail "$1: the decoy was touched"
}
decoy_for() {
    KORVEL_WORK_PATH=/decoy/$1
    export KORVEL_WORK_PATH
}

installed() {
    rpm --root "$root" -q desc-convert 2>/dev/null || echo none
}
expect_installed() {
    [ "$(installed)" = "$2" ] || fail "$1: installed $(installed), not $2"
}
new_installed=desc-convert-$version-1.$(rpm -qp --qf '%{arch}' "$new")
old_installed=desc-convert-1.2.0-1.noarch

# rpm_do WHAT RPM-ARGUMENTS...: rpm in the root, which must neither fail
# nor warn; rpm_warns likewise, where a scriptlet must fail and say so.
rpm_do() {
    echo "$1"
    shift
    rpm --root "$root" --nodeps "$@" >"$scratch/rpm.out" 2>&1 || { cat "$scratch/rpm.out"; fail "rpm $*"; }
    ! grep -q "scriptlet failed\|warning" "$scratch/rpm.out" || { cat "$scratch/rpm.out"; fail "rpm $*"; }
    expect_decoy_untouched "rpm $*"
}
rpm_warns() {
    echo "$1"
    shift
    ${through:-command} rpm --root "$root" --nodeps "$@" >"$scratch/rpm.out" 2>&1 || { cat "$scratch/rpm.out"; fail "rpm $*"; }
    grep -q "scriptlet failed" "$scratch/rpm.out" || { cat "$scratch/rpm.out"; fail "rpm $* did not warn"; }
    expect_decoy_untouched "rpm $*"
}
rpm_fails() {
    echo "$1"
    shift
    if rpm --root "$root" --nodeps "$@" >"$scratch/rpm.out" 2>&1; then
        cat "$scratch/rpm.out"
        fail "rpm $* succeeded"
    fi
    expect_decoy_untouched "rpm $*"
}
# A command, each write to ethernet.desc's temporary text failing; rpm_warns
# runs rpm through it where $through names it.
text_writes_fail() {
    with_failing_writes "$work/ethernet.desc.desc_convert-tmp" "$@"
}
said() {
    grep -q "$1" "$scratch/rpm.out"
}
# The program ran, or did not: it says what it does whenever it runs.
expect_banner() {
    said "Database conversion complete" || { cat "$scratch/rpm.out"; fail "$1: nothing converted"; }
}
expect_no_banner() {
    ! said "MAC address databases" || { cat "$scratch/rpm.out"; fail "$1: the program ran"; }
}
# What each scriptlet of the older version saw, in the order they ran.
expect_older_saw() {
    [ "$(grep "^1.2.0's %" "$scratch/rpm.out" | tr '\n' ';')" = "$2" ] ||
        { cat "$scratch/rpm.out"; fail "$1: the older version's scriptlets saw otherwise"; }
}
# The line that follows "run as root:" in rpm's output, run in the root.
run_what_it_says() {
    command=$(sed -n '/run as root:$/ { n; p; }' "$scratch/rpm.out")
    case $command in
    *"&&" | *"&& ") command="$command $(sed -n '/run as root:$/ { n; n; p; }' "$scratch/rpm.out")" ;;
    esac
    [ -n "$command" ] || { cat "$scratch/rpm.out"; fail "$1: the output says nothing to run"; }
    echo "$1: $command"
    chroot "$root" /bin/sh -c "PATH=/usr/bin:/bin && $command" >"$scratch/hand.out" 2>&1 ||
        { cat "$scratch/hand.out"; fail "$1: $command"; }
    expect_decoy_untouched "$1"
}

lay_out_old() {
    for db in ethernet.desc fddi.desc; do
        cp "$samples/$db" "$work/$db"
    done
}
expect_old() {
    for db in ethernet.desc fddi.desc; do
        cmp -s "$work/$db" "$samples/$db" || fail "$1: $db is not the old file"
    done
    expect_only "$1" ethernet.desc fddi.desc
}
expect_converted() {
    for db in ethernet.desc fddi.desc; do
        text_of "$samples/$db" | cmp -s - "$work/$db" || fail "$1: $db is not the old file's text"
        cmp -s "$work/$db-1.3.0" "$samples/$db" || fail "$1: $db-1.3.0 is not the old file"
    done
    expect_only "$1" ethernet.desc ethernet.desc-1.3.0 fddi.desc fddi.desc-1.3.0
}
expect_only() {
    what=$1
    shift
    [ "$(ls "$work" | tr '\n' ' ')" = "$* " ] || fail "$what: the work directory holds $(ls "$work")"
}
expect_no_mark() {
    [ ! -e "$root/var/lib/rpm-state/desc-convert-installing" ] || fail "$1: the install's mark stays"
}

decoy_for old
rpm_do "the version before, with old-layout databases" -i "$old"
mkdir -p "$work"
lay_out_old
rpm_do "the upgrade to $version: converted, nothing reverted" -U "$new"
expect_installed upgrade "$new_installed"
said "Database conversion complete" || fail "the upgrade did not convert"
! said "Revert\|revert" || { cat "$scratch/rpm.out"; fail "the upgrade spoke of a revert"; }
expect_converted upgrade
expect_no_mark upgrade

rpm_do "a reinstall: nothing runs" -U --replacepkgs "$new"
expect_no_banner "the reinstall"
expect_converted reinstall
expect_no_mark reinstall

# A transaction stopped between the post-install scriptlet and its end, as
# a killed rpm is, leaves the mark of a process that is gone.
rpm_do "a reinstall stopped before its end" -U --replacepkgs --noposttrans "$new"
expect_converted "stopped reinstall"
[ -e "$root/var/lib/rpm-state/desc-convert-installing" ] || fail "the stopped reinstall left no mark to try"

decoy_for converted
rpm_do "the downgrade after it: the trigger reverts in time" -U --oldpackage "$old"
expect_installed downgrade "$old_installed"
said "Database revert complete" || { cat "$scratch/rpm.out"; fail "the downgrade did not revert"; }
expect_old downgrade
expect_no_mark downgrade
expect_older_saw downgrade "1.2.0's %pretrans sees the texts;1.2.0's %pre sees the texts;"\
"1.2.0's %post sees the texts;1.2.0's %posttrans sees the old files;"

decoy_for old
rpm_do "the upgrade again" -U "$new"
expect_converted "the upgrade again"
expect_older_saw "the upgrade again" "1.2.0's %preun sees the old files;1.2.0's %postun sees the old files;"

decoy_for converted
: >"$root/var/tmp/fail-pre"
rpm_fails "a downgrade whose older pre-install scriptlet fails: $version stays, over the texts" \
    -U --oldpackage "$old"
rm "$root/var/tmp/fail-pre"
expect_installed "failed older pre-install" "$new_installed"
expect_converted "failed older pre-install"
! said "Revert\|revert" || { cat "$scratch/rpm.out"; fail "the failed downgrade spoke of a revert"; }
decoy_for converted
echo "the downgrade, reverted by hand first, as the comments say"
chroot "$root" /bin/sh -c "PATH=/usr/bin:/bin && (unset KORVEL_WORK_PATH && desc_convert --check --revert &&
    desc_convert --revert)" >"$scratch/hand.out" 2>&1 || { cat "$scratch/hand.out"; fail "the revert by hand"; }
expect_decoy_untouched "the revert by hand"
rpm_do "then the older version: nothing left to revert" -U --oldpackage "$old"
! said "MAC address databases" || fail "the downgrade after the revert by hand ran the program"
expect_installed "downgrade by hand" "$old_installed"
expect_old "downgrade by hand"

echo "an upgrade whose check fails: neither database changes, and the output says what to run"
decoy_for old
chattr +i "$work/ethernet.desc" || skip "chattr +i is refused here: $(df --output=fstype "$work" | tail -1)"
rpm_warns "the upgrade over an immutable ethernet.desc" -U "$new"
chattr -i "$work/ethernet.desc"
expect_installed "failed upgrade" "$new_installed"
said "would fail: cannot replace with the text" || { cat "$scratch/rpm.out"; fail "the output does not say why"; }
said "desc-convert: neither database in /usr/local/korvel changed." ||
    { cat "$scratch/rpm.out"; fail "the output does not say what changed"; }
expect_old "failed upgrade"
run_what_it_says "the cause mended, what the output says"
expect_converted "converted by hand"

echo "a downgrade over an edited text: the revert is refused, the texts stay, and the output says how to go on"
decoy_for converted
echo "0000deadbeef:added by hand" >>"$work/ethernet.desc"
cp "$work/ethernet.desc" "$scratch/edited"
rpm_warns "the downgrade" -U --oldpackage "$old"
expect_installed "refused downgrade" "$old_installed"
said "the text was changed after the conversion; not reverted" ||
    { cat "$scratch/rpm.out"; fail "the output does not say why"; }
said "desc-convert: neither database in /usr/local/korvel changed; the downgrade goes on over the texts." ||
    { cat "$scratch/rpm.out"; fail "the output does not say what changed"; }
said "Put desc-convert-$version back" || { cat "$scratch/rpm.out"; fail "the output does not say how to go on"; }
cmp -s "$work/ethernet.desc" "$scratch/edited" || fail "refused downgrade: the edited text changed"
decoy_for old
rpm_do "$version put back: nothing runs" -U "$new"
! said "Revert\|revert" || { cat "$scratch/rpm.out"; fail "putting $version back spoke of a revert"; }
expect_no_banner "$version put back"
cmp -s "$work/ethernet.desc" "$scratch/edited" || fail "$version put back: the edited text changed"
text_of "$samples/ethernet.desc" >"$work/ethernet.desc"
expect_converted "the edit taken back"

# What killed runs leave, an older build's aside name among it.
leave_leftovers() {
    echo "half a text" >"$work/ethernet.desc.desc_convert-tmp"
    echo "a copy's start" >"$work/fddi.desc.desc_convert-copy"
    echo "aside" >"$work/ethernet.desc.desc_convert-gone-x7Q2aB"
    echo "aside of an older build" >"$work/fddi.desc.desc_convert-gone"
    : >"$work/desc_convert.lock"
}
leave_leftovers
rpm_do "the erase, with what killed runs leave: the backups go, the databases stay" -e desc-convert
expect_only erase ethernet.desc fddi.desc
for db in ethernet.desc fddi.desc; do
    text_of "$samples/$db" | cmp -s - "$work/$db" || fail "erase: $db is not the text"
done

decoy_for converted
rpm_do "a first install over the texts: nothing runs" -i "$new"
expect_no_banner "first install over the texts"
expect_only "first install over the texts" ethernet.desc fddi.desc
rpm_do "its erase" -e desc-convert

decoy_for old
lay_out_old
rpm_do "a first install over old databases: converted" -i "$new"
expect_banner "first install"
expect_converted "first install"
expect_no_mark "first install"
leave_leftovers
rpm_do "its erase" -e desc-convert
lay_out_old
chattr +i "$work/ethernet.desc"
rpm_warns "a first install over an immutable ethernet.desc: neither changes, and the output says what to run" \
    -i "$new"
chattr -i "$work/ethernet.desc"
expect_installed "failed first install" "$new_installed"
said "desc-convert: neither database in /usr/local/korvel changed." ||
    { cat "$scratch/rpm.out"; fail "the output does not say what changed"; }
expect_old "failed first install"
run_what_it_says "the cause mended, what the output says"
expect_converted "first install, converted by hand"
rpm_do "its erase" -e desc-convert

# A file-size limit is foreseen by the check as the run would meet it:
# ethernet.desc's text exceeds a limit that rpm's own files stay under (8 or
# 16 MiB, as the shell counts blocks), neither database changes, and the
# command the output gives, once the limit is gone, finishes.
echo "an upgrade under a file-size limit: the check foresees it, neither database changes"
cp "$samples/ethernet.desc" "$scratch/large.desc"
text_of "$samples/ethernet.desc" >"$scratch/large.text"
for doubling in $(seq 17); do
    cat "$scratch/large.desc" "$scratch/large.desc" >"$scratch/larger" && mv "$scratch/larger" "$scratch/large.desc"
    cat "$scratch/large.text" "$scratch/large.text" >"$scratch/larger" && mv "$scratch/larger" "$scratch/large.text"
done
rm -f "$work"/*
rpm_do "the version before" -U --oldpackage "$old"
cp "$scratch/large.desc" "$work/ethernet.desc"
cp "$samples/fddi.desc" "$work/fddi.desc"
(ulimit -f 16384 && rpm_warns "the upgrade under the limit" -U "$new")
said "ethernet.desc: would fail: .*ethernet.desc.desc_convert-tmp: cannot write: File too large" ||
    { cat "$scratch/rpm.out"; fail "the output does not say why"; }
said "desc-convert: neither database in /usr/local/korvel changed." ||
    { cat "$scratch/rpm.out"; fail "the output does not say what changed"; }
expect_no_banner "file-size limit"
cmp -s "$work/ethernet.desc" "$scratch/large.desc" || fail "file-size limit: ethernet.desc changed"
cmp -s "$work/fddi.desc" "$samples/fddi.desc" || fail "file-size limit: fddi.desc changed"
expect_only "file-size limit" ethernet.desc fddi.desc
run_what_it_says "the limit gone, what the output says"
cmp -s "$work/ethernet.desc" "$scratch/large.text" || fail "file-size limit, then by hand: ethernet.desc"
cmp -s "$work/ethernet.desc-1.3.0" "$scratch/large.desc" || fail "file-size limit, then by hand: the backup"

# What the check cannot foresee: every write to ethernet.desc's text fails,
# as on a failing disk, in the run only, since the check writes nothing.
# fddi.desc is converted, ethernet.desc stays as it was, the output says so,
# and the command it gives, once the writes succeed, finishes.
strace_refused=$(strace_unusable)
if [ -z "$strace_refused" ]; then
    rm -f "$work"/*
    rpm_do "the version before" -U --oldpackage "$old"
    lay_out_old
    (through=text_writes_fail &&
        rpm_warns "an upgrade whose run meets an I/O error on ethernet.desc's text: the output says which changed" \
            -U "$new")
    said "ethernet.desc.desc_convert-tmp: cannot write: " ||
        { cat "$scratch/rpm.out"; fail "the output does not say why"; }
    said "desc-convert: in /usr/local/korvel, converted: fddi.desc; as it was: ethernet.desc." ||
        { cat "$scratch/rpm.out"; fail "the output does not say what changed"; }
    cmp -s "$work/ethernet.desc" "$samples/ethernet.desc" || fail "I/O error: ethernet.desc changed"
    text_of "$samples/fddi.desc" | cmp -s - "$work/fddi.desc" || fail "I/O error: fddi.desc is not the text"
    cmp -s "$work/fddi.desc-1.3.0" "$samples/fddi.desc" || fail "I/O error: fddi.desc-1.3.0 is not the old file"
    expect_only "I/O error" ethernet.desc fddi.desc fddi.desc-1.3.0
    run_what_it_says "the writes mended, what the output says"
    expect_converted "I/O error, then by hand"
else
    echo "note: $strace_refused; the upgrade whose run meets an I/O error is untried"
fi
rpm_do "the last erase" -e desc-convert
expect_only "the last erase" ethernet.desc fddi.desc
echo "the RPM paths: fine"
