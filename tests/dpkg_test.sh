#!/bin/sh
# Throwaway packages whose maintainer scripts are the build's, installed with
# a real dpkg into a scratch root as dpkg --root runs them (on the host, with
# DPKG_ROOT set), or with WHERE "host" into the host itself, in a mount
# namespace of its own (a dpkg database of its own on tmpfs, /usr/bin behind
# an overlay, the work directory's parent on tmpfs, so that nothing of the
# host's changes); nothing set by hand: first installs with and without old
# databases (after a purge, after a removal dpkg forgets), upgrades from
# before the text layout and past it, with and without the work directory,
# reinstalls and later upgrades that find old databases, upgrades whose
# check fails (neither database changes: a file-size limit among them) and
# one whose run meets what the check cannot foresee (an I/O error, injected
# with strace), each failure saying what changed and finished by the command
# it gives, downgrades given up (and run again as they say),
# refused and reverted by hand first, and purges of what a killed run
# leaves; and the README's scripts for a package whose older versions
# shipped the databases. The bytes of the databases are checked after each
# step, and decoys outside the root, a KORVEL_WORK_PATH inherited from the
# administrator and the host's own work directory, must never be touched.
#
#   dpkg_test.sh DESC_CONVERT SCRIPTS README SAMPLES WORK_DEFAULT [WHERE]
set -eu

program=$1 scripts=$2 readme=$3 samples=$4 default=$5 where=${6-root}
tests=$(cd "$(dirname "$0")" && pwd)
. "$tests/shell_helpers.sh"
need_commands dpkg dpkg-deb
need_real_root "installing a package, even in a scratch root,"

# On the host, the test runs again in a mount namespace of its own. What it
# hides there must leave /usr/bin and dpkg's database where they are.
work_parent=$(dirname "$default")
if [ "$where" = host ] && [ -z "${DESC_CONVERT_OWN_MOUNTS-}" ]; then
    need_commands unshare
    case /usr/bin/ in "$work_parent"/*) skip "the work directory's parent $work_parent holds /usr/bin" ;; esac
    case /var/lib/dpkg/ in "$work_parent"/*) skip "the work directory's parent $work_parent holds dpkg's database" ;; esac
    unshare --mount --propagation private true 2>/dev/null || skip "a mount namespace is refused here"
    exec unshare --mount --propagation private env DESC_CONVERT_OWN_MOUNTS=yes sh "$0" "$@"
fi

scratch=$(mktemp -d)
host_decoy=
cleanup() {
    [ "$where" != host ] || umount -l /usr/bin 2>/dev/null || true
    rm -rf "$scratch"
    [ -z "$host_decoy" ] || rm -rf "$host_decoy"
}
trap cleanup EXIT
cd "$scratch"
if [ "$where" = host ]; then
    # Never the host's own mounts: this namespace is not the first process's.
    [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
        fail "not in a mount namespace of its own"
    mkdir "$scratch/bin" "$scratch/bin-work"
    mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$scratch/bin,workdir=$scratch/bin-work" /usr/bin &&
        mount -t tmpfs tmpfs "$work_parent" || skip "an overlay or a tmpfs is refused here"
    root=
else
    root=$scratch/root
fi
work=$root$default
dpkg_command="dpkg${root:+ --root=$root}"
# A dpkg database of its own, empty: in the scratch root, or on the host a
# tmpfs mounted over dpkg's, anew each time.
new_root() {
    if [ "$where" = host ]; then
        mount -t tmpfs tmpfs /var/lib/dpkg
        [ "$(stat -f -c %T /var/lib/dpkg)" = tmpfs ] || fail "dpkg's database is not the tmpfs"
    else
        rm -rf "$root"
    fi
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
    : >"$root/var/lib/dpkg/status"
    : >"$root/var/lib/dpkg/available"
}
new_root

# An administrator's setting, which the package's scripts must not follow,
# and the host's own work directory, where there is none yet.
KORVEL_WORK_PATH=$scratch/decoy
export KORVEL_WORK_PATH
mkdir -p "$KORVEL_WORK_PATH"
cp "$samples/ethernet.desc" "$samples/fddi.desc" "$KORVEL_WORK_PATH/"
if [ "$where" = host ]; then
    echo "note: on the host, in a mount namespace of its own; its work directory is the host's"
elif [ ! -e "$default" ]; then
    host_decoy=$default
    mkdir -p "$host_decoy"
    cp "$samples/ethernet.desc" "$samples/fddi.desc" "$host_decoy/"
else
    echo "note: $default exists on this host; it is not used as a decoy"
fi

expect_decoys_untouched() {
    for decoy in "$KORVEL_WORK_PATH" $host_decoy; do
        for db in ethernet.desc fddi.desc; do
            cmp -s "$decoy/$db" "$samples/$db" || fail "$1: $decoy/$db was touched"
        done
        [ "$(ls "$decoy" | wc -l)" = 2 ] || fail "$1: files were added to $decoy"
    done
}

# The README's scripts for a package whose older versions shipped the
# databases, with this build's work directory.
mkdir -p "$scratch/readme"
awk -v to="$scratch/readme" -f "$tests/readme_scripts.awk" "$readme"
for script in keep-preinst keep-postinst; do
    [ -s "$scratch/readme/$script" ] || fail "the README gives no $script"
    sed -i "s|/usr/local/korvel|$default|" "$scratch/readme/$script"
done

# package VERSION [scripts|keep|sees|fail|stuck|owns]: with desc_convert and
# the build's scripts, or those with the README's for older versions that
# shipped the databases; with scripts that say which layout they see (a
# backup stands beside the texts only); with a preinst that fails, or that
# makes ethernet.desc immutable and fails; with the databases as its own
# files; or with nothing (a version before 1.3.0, or one after it that only
# reads the text).
package() {
    dir=$scratch/pkg-$1-${2-plain}
    mkdir -p "$dir/DEBIAN"
    cat >"$dir/DEBIAN/control" <<EOF
Package: korvel-desc-test
Version: $1
Architecture: all
Maintainer: desc_convert tests <tests@example.invalid>
Description: throwaway package for desc_convert's maintainer scripts
EOF
    case ${2-} in
    scripts | keep)
        mkdir -p "$dir/usr/bin"
        cp "$program" "$dir/usr/bin/desc_convert"
        cp "$scripts/postinst" "$scripts/prerm" "$scripts/postrm" "$dir/DEBIAN/"
        if [ "$2" = keep ]; then
            cp "$scratch/readme/keep-preinst" "$dir/DEBIAN/preinst"
            { cat "$scratch/readme/keep-postinst"; sed 1d "$scripts/postinst"; } >"$dir/DEBIAN/postinst"
        fi
        chmod 0755 "$dir/DEBIAN/"*inst "$dir/DEBIAN/"*rm
        ;;
    fail)
        printf '#!/bin/sh\nexit 1\n' >"$dir/DEBIAN/preinst"
        chmod 0755 "$dir/DEBIAN/preinst"
        ;;
    sees)
        for script in preinst postinst prerm postrm; do
            printf '#!/bin/sh\nif [ -e "%s/ethernet.desc-1.3.0" ]; then layout=texts; else layout="old files"; fi\necho "%s %s sees the $layout"\n' \
                "$work" "$1" "$script" >"$dir/DEBIAN/$script"
            chmod 0755 "$dir/DEBIAN/$script"
        done
        ;;
    stuck)
        printf '#!/bin/sh\nchattr +i "%s/ethernet.desc"\nexit 1\n' "$work" >"$dir/DEBIAN/preinst"
        chmod 0755 "$dir/DEBIAN/preinst"
        ;;
    owns)
        mkdir -p "$dir$default"
        cp "$samples/ethernet.desc" "$samples/fddi.desc" "$dir$default/"
        ;;
    esac
    dpkg-deb --root-owner-group --build "$dir" "$scratch/$1-${2-plain}.deb" >/dev/null
}

# dpkg, through the command that $through names where it names one.
run_dpkg() {
    if [ -n "$root" ]; then
        set -- --root="$root" --force-script-chrootless "$@"
    fi
    ${through:-command} dpkg --log=/dev/null "$@" >"$scratch/dpkg.out" 2>&1
}

# A command, each write to ethernet.desc's temporary text failing.
text_writes_fail() {
    with_failing_writes "$work/ethernet.desc.desc_convert-tmp" "$@"
}

# "installed 1.3.0", or "not-installed" where dpkg knows no version.
package_status() {
    status=$(dpkg-query --root="${root:-/}" -W -f '${db:Status-Status} ${Version}' korvel-desc-test \
        2>/dev/null) || status=not-installed
    echo "${status% }"
}

# The text of the old-layout databases, made here on its own.
reference=$scratch/reference
mkdir -p "$reference"
for db in ethernet.desc fddi.desc; do
    text_of "$samples/$db" >"$reference/$db"
done

lay_out_old() {
    rm -rf "$work"
    mkdir -p "$work"
    cp "$samples/ethernet.desc" "$samples/fddi.desc" "$work/"
}

expect_old() {
    for db in ethernet.desc fddi.desc; do
        cmp -s "$work/$db" "$samples/$db" || fail "$1: $db is not the old file"
    done
    expect_only "$1" ethernet.desc fddi.desc
}

expect_converted() {
    for db in ethernet.desc fddi.desc; do
        cmp -s "$work/$db" "$reference/$db" || fail "$1: $db is not the text"
        cmp -s "$work/$db-1.3.0" "$samples/$db" || fail "$1: $db-1.3.0 is not the old file"
    done
    expect_only "$1" ethernet.desc ethernet.desc-1.3.0 fddi.desc fddi.desc-1.3.0
}

# The work directory holds these files and no others.
expect_only() {
    what=$1
    shift
    [ "$(ls "$work" | tr '\n' ' ')" = "$* " ] || fail "$what: the work directory holds $(ls "$work")"
}

expect_status() {
    [ "$(package_status)" = "$2" ] || fail "$1: the package is $(package_status), not $2"
}

# Nothing ran the program: it says what it does whenever it runs.
expect_no_run() {
    ! grep -q "desc_convert\|MAC address databases" "$scratch/dpkg.out" ||
        fail "$1: the program ran: $(cat "$scratch/dpkg.out")"
}

# Nothing converted or reverted, though a check may have spoken.
expect_no_banner() {
    ! grep -q "MAC address databases" "$scratch/dpkg.out" ||
        fail "$1: the program ran: $(cat "$scratch/dpkg.out")"
}

# dpkg fails, as a maintainer script does; nothing of the decoys changes.
step_fails() {
    echo "$1"
    shift
    if run_dpkg "$@"; then
        cat "$scratch/dpkg.out" >&2
        fail "dpkg $* succeeded"
    fi
    expect_decoys_untouched "$*"
}

expect_said() {
    grep -qF -- "$2" "$scratch/dpkg.out" || fail "$1: dpkg's output does not say \"$2\": $(cat "$scratch/dpkg.out")"
}

# A failed postinst says what changed, and that dpkg --configure -a, as
# dpkg runs here, finishes.
finish="Once the cause above is mended, $dpkg_command --configure -a finishes."
expect_told_unchanged() {
    expect_said "$1" "desc-convert: neither database in $work changed. $finish"
}

# The conversion's banner, where it must have run.
expect_banner() {
    expect_said "$1" "Database conversion complete"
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
package 1.3.0 scripts
package 1.3.1 scripts
package 1.4.0
package 1.2.0 sees
package 1.1.0 fail
package 1.1.0 stuck
package 1.2.0 owns
package 1.3.0 keep

step "a first install, with no work directory: nothing to convert" -i "$scratch/1.3.0-scripts.deb"
expect_status "first install" "installed 1.3.0"
expect_no_run "first install"
[ ! -e "$work" ] || fail "first install: it made $work"
step "a reinstall, with no work directory" -i "$scratch/1.3.0-scripts.deb"
expect_no_run reinstall
lay_out_old
step "a reinstall over old databases laid out since: converted" -i "$scratch/1.3.0-scripts.deb"
expect_banner "reinstall over old databases"
expect_converted "reinstall over old databases"
lay_out_old
step "1.3.0 to 1.3.1 over old databases laid out since: converted" -i "$scratch/1.3.1-scripts.deb"
expect_banner "a later upgrade over old databases"
expect_converted "a later upgrade over old databases"
step "1.3.1 back to 1.3.0 over the texts: nothing to do" -i "$scratch/1.3.0-scripts.deb"
expect_no_run "1.3.1 back to 1.3.0 over the texts"
expect_converted "1.3.1 back to 1.3.0 over the texts"
rm -rf "$work"
step "1.3.0 to 1.3.1, with no work directory" -i "$scratch/1.3.1-scripts.deb"
expect_no_run "a later upgrade"
expect_status "a later upgrade" "installed 1.3.1"
step "its purge" --purge korvel-desc-test
expect_status "first purge" "not-installed"

step "a version before desc_convert, with no work directory" -i "$scratch/1.2.0-plain.deb"
step "upgrade to 1.3.0, with no work directory: nothing to convert" -i "$scratch/1.3.0-scripts.deb"
expect_no_run "upgrade without a work directory"
expect_status "upgrade without a work directory" "installed 1.3.0"
step "downgrade to 1.2.0, with no work directory" -i "$scratch/1.2.0-plain.deb"
expect_status "downgrade without a work directory" "installed 1.2.0"

lay_out_old
echo "somebody's own file" >"$work/ethernet.desc-1.3.0"
step_fails "upgrade over old-layout databases, a backup in the way: the check fails, neither changes" \
    -i "$scratch/1.3.0-scripts.deb"
expect_status "failed configure" "half-configured 1.3.0"
expect_said "failed configure" "ethernet.desc-1.3.0: another file already has the backup name"
expect_told_unchanged "failed configure"
expect_no_banner "failed configure"
mv "$work/ethernet.desc-1.3.0" "$scratch/moved"
expect_old "failed configure"
step "the backup moved away, dpkg --configure -a" --configure -a
expect_converted "recovered configure"
expect_status "recovered configure" "installed 1.3.0"

step "a reinstall: nothing to do" -i "$scratch/1.3.0-scripts.deb"
expect_no_run reinstall
expect_converted reinstall
step "1.3.0 to 1.3.1: nothing to do" -i "$scratch/1.3.1-scripts.deb"
expect_no_run "1.3.0 to 1.3.1"
expect_converted "1.3.0 to 1.3.1"
step "1.3.1 back to 1.3.0: nothing to do" -i "$scratch/1.3.0-scripts.deb"
expect_no_run "1.3.1 to 1.3.0"
expect_converted "1.3.1 to 1.3.0"

step "downgrade to 1.2.0, whose scripts say what they see" -i "$scratch/1.2.0-sees.deb"
expect_old downgrade
expect_status downgrade "installed 1.2.0"
[ "$(grep "^1.2.0 " "$scratch/dpkg.out" | tr '\n' ';')" = \
    "1.2.0 preinst sees the old files;1.2.0 postinst sees the old files;" ] ||
    fail "downgrade: the older version's scripts saw otherwise: $(cat "$scratch/dpkg.out")"

immutable=no
if chattr +i "$work/ethernet.desc" 2>/dev/null; then
    immutable=yes
    step_fails "upgrade with ethernet.desc immutable: the check fails, neither changes" \
        -i "$scratch/1.3.0-scripts.deb"
    chattr -i "$work/ethernet.desc"
    expect_status "immutable" "half-configured 1.3.0"
    expect_said "immutable" "ethernet.desc: would fail: cannot replace with the text"
    expect_told_unchanged "immutable"
    expect_no_banner "immutable"
    expect_old "immutable"
    step "made mutable again, dpkg --configure -a" --configure -a
    expect_converted "immutable, then mended"
    expect_status "immutable, then mended" "installed 1.3.0"
    step "downgrade to 1.2.0 again" -i "$scratch/1.2.0-plain.deb"
    expect_old "downgrade again"
    step "1.2.0 purged" --purge korvel-desc-test
    chattr +i "$work/ethernet.desc"
    step_fails "a first install over old databases, ethernet.desc immutable: the check fails, neither changes" \
        -i "$scratch/1.3.0-scripts.deb"
    chattr -i "$work/ethernet.desc"
    expect_status "first install, immutable" "half-configured 1.3.0"
    expect_told_unchanged "first install, immutable"
    expect_old "first install, immutable"
    step "made mutable again, dpkg --configure -a" --configure -a
    expect_converted "first install, then mended"
    step "downgrade to 1.2.0 after the first install" -i "$scratch/1.2.0-plain.deb"
    expect_old "downgrade after the first install"
else
    echo "note: chattr +i is refused here; the upgrade and first install over an immutable database are untried"
fi

step "1.2.0 purged" --purge korvel-desc-test
expect_status "1.2.0 purged" "not-installed"
step "a first install over old databases, after a purge: converted" -i "$scratch/1.3.0-scripts.deb"
expect_banner "first install after a purge"
expect_converted "first install after a purge"
expect_status "first install after a purge" "installed 1.3.0"
step "downgrade to 1.2.0, then its removal, which dpkg forgets" -i "$scratch/1.2.0-plain.deb"
expect_old "downgrade before the removal"
step "the removal" -r korvel-desc-test
expect_status "the removal" "not-installed"
step "a first install over old databases, after a removal: converted" -i "$scratch/1.3.0-scripts.deb"
expect_banner "first install after a removal"
expect_converted "first install after a removal"
step "downgrade to 1.2.0 once the first installs are done" -i "$scratch/1.2.0-plain.deb"
expect_old "downgrade after the first installs"

# A file-size limit is foreseen by the check as the run would meet it:
# neither database changes, and a run again, once the limit is gone,
# finishes.
# Copies of the sample, so its text is as many copies of the sample's text.
for copy in $(seq 1000); do cat "$samples/ethernet.desc"; done >"$scratch/large.desc"
for copy in $(seq 1000); do cat "$reference/ethernet.desc"; done >"$scratch/large.text"
cp "$scratch/large.desc" "$work/ethernet.desc"
step "unpack 1.3.0 over a large ethernet.desc" --unpack "$scratch/1.3.0-scripts.deb"
echo "configure it under a file-size limit: the check foresees it, neither database changes"
(ulimit -f 64 && run_dpkg --configure korvel-desc-test) && fail "the configure under a limit succeeded"
expect_decoys_untouched "configure under a file-size limit"
expect_status "file-size limit" "half-configured 1.3.0"
expect_said "file-size limit" "ethernet.desc.desc_convert-tmp: cannot write: File too large"
expect_told_unchanged "file-size limit"
expect_no_banner "file-size limit"
cmp -s "$work/ethernet.desc" "$scratch/large.desc" || fail "file-size limit: ethernet.desc changed"
cmp -s "$work/fddi.desc" "$samples/fddi.desc" || fail "file-size limit: fddi.desc changed"
expect_only "file-size limit" ethernet.desc fddi.desc
step "the limit gone, dpkg --configure -a" --configure -a
expect_status "file-size limit, then mended" "installed 1.3.0"
cmp -s "$scratch/large.text" "$work/ethernet.desc" ||
    fail "file-size limit, then mended: ethernet.desc is not the text"
cmp -s "$work/ethernet.desc-1.3.0" "$scratch/large.desc" ||
    fail "file-size limit, then mended: ethernet.desc-1.3.0 is not the old file"
step "downgrade to 1.2.0 once more" -i "$scratch/1.2.0-plain.deb"
cmp -s "$work/ethernet.desc" "$scratch/large.desc" || fail "downgrade once more: ethernet.desc is not the old file"
lay_out_old

# What the check cannot foresee: every write to ethernet.desc's text fails,
# as on a failing disk, in the run only, since the check writes nothing.
# fddi.desc is converted, ethernet.desc stays as it was, the output says so,
# and dpkg --configure -a, once the writes succeed, finishes.
strace_refused=$(strace_unusable)
if [ -z "$strace_refused" ]; then
    echo "upgrade to 1.3.0 whose run meets an I/O error on ethernet.desc's text: the output says which changed"
    (through=text_writes_fail && run_dpkg -i "$scratch/1.3.0-scripts.deb") &&
        fail "the upgrade with failing writes succeeded"
    expect_decoys_untouched "upgrade with failing writes"
    expect_status "I/O error" "half-configured 1.3.0"
    expect_said "I/O error" "ethernet.desc.desc_convert-tmp: cannot write: "
    expect_said "I/O error" "desc-convert: in $work, converted: fddi.desc; as it was: ethernet.desc."
    expect_said "I/O error" "$finish A run again is harmless."
    cmp -s "$work/ethernet.desc" "$samples/ethernet.desc" || fail "I/O error: ethernet.desc changed"
    cmp -s "$work/fddi.desc" "$reference/fddi.desc" || fail "I/O error: fddi.desc is not the text"
    cmp -s "$work/fddi.desc-1.3.0" "$samples/fddi.desc" || fail "I/O error: fddi.desc-1.3.0 is not the old file"
    expect_only "I/O error" ethernet.desc fddi.desc fddi.desc-1.3.0
    step "the writes mended, dpkg --configure -a" --configure -a
    expect_converted "I/O error, then mended"
    expect_status "I/O error, then mended" "installed 1.3.0"
    step "downgrade to 1.2.0 after it" -i "$scratch/1.2.0-plain.deb"
    expect_old "downgrade after the I/O error"
else
    echo "note: $strace_refused; the upgrade whose run meets an I/O error is untried"
fi

step "upgrade to 1.3.0" -i "$scratch/1.3.0-scripts.deb"
expect_converted upgrade
expect_status upgrade "installed 1.3.0"

step "upgrade to 1.4.0, which reads the text" -i "$scratch/1.4.0-plain.deb"
expect_converted "upgrade past 1.3.0"
step "back to 1.3.0" -i "$scratch/1.3.0-scripts.deb"
expect_no_run "downgrade to 1.3.0"
expect_converted "downgrade to 1.3.0"

echo "a downgrade whose preinst fails: abort-upgrade converts again"
run_dpkg -i "$scratch/1.1.0-fail.deb" && fail "the failing downgrade succeeded"
expect_converted "abort-upgrade"
expect_status "abort-upgrade" "installed 1.3.0"
if [ "$immutable" = yes ]; then
    echo "a downgrade whose preinst fails and leaves ethernet.desc immutable: abort-upgrade's check fails"
    run_dpkg -i "$scratch/1.1.0-stuck.deb" && fail "the stuck downgrade succeeded"
    chattr -i "$work/ethernet.desc"
    expect_decoys_untouched "the stuck downgrade"
    expect_status "failed abort-upgrade" "unpacked 1.3.0"
    expect_told_unchanged "failed abort-upgrade"
    expect_old "failed abort-upgrade"
    step "made mutable again, dpkg --configure -a" --configure -a
    expect_converted "abort-upgrade, then mended"
    expect_status "abort-upgrade, then mended" "installed 1.3.0"
fi

echo "0000deadbeef:added by hand" >>"$work/ethernet.desc"
cp "$work/ethernet.desc" "$scratch/edited"
step_fails "a downgrade over an edited text: the revert is refused, the downgrade stops, nothing runs after" \
    -i "$scratch/1.2.0-plain.deb"
expect_said "refused downgrade" "the text was changed after the conversion; not reverted"
expect_said "refused downgrade" \
    "desc-convert: neither database in $work changed, and the downgrade to 1.2.0 is given up."
expect_said "refused downgrade" \
    "Once the cause above is mended, run it again: $dpkg_command -i <the korvel-desc-test 1.2.0 package>"
expect_no_banner "refused downgrade"
expect_status "refused downgrade" "installed 1.3.0"
cmp -s "$work/ethernet.desc" "$scratch/edited" || fail "refused downgrade: the edited text changed"
cmp -s "$work/fddi.desc" "$reference/fddi.desc" || fail "refused downgrade: fddi.desc was reverted"
cp "$reference/ethernet.desc" "$work/ethernet.desc"
step "the edit taken back, the downgrade run again as it says" -i "$scratch/1.2.0-plain.deb"
expect_old "the downgrade run again"
expect_status "the downgrade run again" "installed 1.2.0"
step "1.3.0 once more" -i "$scratch/1.3.0-scripts.deb"
expect_converted "1.3.0 once more"

echo "removing 1.3.0, then an older version, as the README says: the revert by hand first"
(unset KORVEL_WORK_PATH && DPKG_ROOT=$root "$root/usr/bin/desc_convert" --check --revert &&
    DPKG_ROOT=$root "$root/usr/bin/desc_convert" --revert && run_dpkg -r korvel-desc-test) \
    >"$scratch/hand.out" 2>&1 || { cat "$scratch/hand.out"; fail "the revert by hand and the removal"; }
expect_decoys_untouched "the revert by hand"
expect_old "the revert by hand and the removal"
step "the older version" -i "$scratch/1.2.0-plain.deb"
expect_old "the older version after the removal"
step "1.3.0 again" -i "$scratch/1.3.0-scripts.deb"
expect_converted "1.3.0 again"

echo "purge, with what killed runs leave, an older build's aside name among it"
echo "half a text" >"$work/ethernet.desc.desc_convert-tmp"
echo "a copy's start" >"$work/fddi.desc.desc_convert-copy"
echo "aside" >"$work/ethernet.desc.desc_convert-gone-x7Q2aB"
echo "aside" >"$work/fddi.desc.desc_convert-gone-0"
echo "aside of an older build" >"$work/fddi.desc.desc_convert-gone"
: >"$work/desc_convert.lock"
step "purge" --purge korvel-desc-test
expect_status purge "not-installed"
for db in ethernet.desc fddi.desc; do
    cmp -s "$work/$db" "$reference/$db" || fail "purge: $db is not the text"
done
expect_only purge ethernet.desc fddi.desc
step "a first install over the texts: nothing to do" -i "$scratch/1.3.0-scripts.deb"
expect_no_run "first install over the texts"
expect_only "first install over the texts" ethernet.desc fddi.desc
step "its purge" --purge korvel-desc-test

echo "an older version that shipped the databases as its files, then 1.3.0 with the README's"
new_root
rm -rf "$work"
step "the older version" -i "$scratch/1.2.0-owns.deb"
expect_old "installed with its databases"
step "the upgrade" -i "$scratch/1.3.0-keep.deb"
expect_converted "the databases the older version shipped"

echo "all steps passed"
