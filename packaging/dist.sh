#!/bin/sh
# Makes the source tarball OUT/NAME.tar.gz of the tracked files: git's list
# in a checkout, or in an unpacked tarball the MANIFEST it holds. Sorted by
# name, owned by 0:0, modes 0644 or 0755, every time the same (the
# SOURCE_DATE_EPOCH, else the last commit's, or the MANIFEST's): the same
# bytes from any checkout of the same sources, whatever else lies in it,
# whoever makes it, under any umask and on any file system.
#
#   dist.sh SOURCE_DIR NAME OUT
set -eu

src=$1 name=$2 out=$3
fail() {
    echo "dist.sh: $*" >&2
    exit 1
}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"

if [ -d "$src/.git" ] || [ -f "$src/.git" ]; then
    git -C "$src" ls-files >"$stage/list"
    epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}
elif [ -f "$src/MANIFEST" ]; then
    grep -vx MANIFEST "$src/MANIFEST" >"$stage/list"
    epoch=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$src/MANIFEST")}
else
    fail "$src is neither a git checkout nor an unpacked tarball with a MANIFEST"
fi

# The files as they stand, and the list of them, which the tarball holds too.
(cd "$src" && tr '\n' '\0' <"$stage/list" | xargs -0 cp --parents -t "$stage/$name")
{
    cat "$stage/list"
    echo MANIFEST
} | LC_ALL=C sort >"$stage/$name/MANIFEST"

mkdir -p "$out"
LC_ALL=C tar -C "$stage" --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mode='a=rX,u+w' --mtime="@$epoch" "$name" | gzip -n -9 >"$out/$name.tar.gz.part"
mv "$out/$name.tar.gz.part" "$out/$name.tar.gz"
