#include "foresee.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "examine.h"
#include "names.h"
#include "work_directory.h"

namespace {

bool may_write_in(int directory, const char *name)
{
    return ::faccessat(directory, name, W_OK | X_OK, AT_EACCESS) == 0;
}

bool in_groups(gid_t group)
{
    gid_t groups[NGROUPS_MAX + 1];
    int count = ::getgroups(NGROUPS_MAX + 1, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] == group)
            return true;
    return group == ::getegid();
}

// A user other than root may give a file only its own owner, and a group
// it is in.
bool may_give_owner(const struct stat &source)
{
    return ::geteuid() == 0 || (source.st_uid == ::geteuid() && in_groups(source.st_gid));
}

// The room a run may take on the work directory's file system, and what the
// file system takes beyond a file's own blocks. XFS takes room to create a
// file: it reserves, for a worst-case new chunk of inodes and a directory
// that grows, about 47 to 50 blocks that it gives back, by the size of its
// allocation groups (measured from 320 MiB to 100 GiB), so 52 stand for
// any; and writing a file takes a few blocks beyond its own, for its map.
constexpr unsigned long long XFS_CREATE_RESERVE = 52, XFS_WRITE_SLACK = 5;

// Whether the file system's reserve for root is this process's to take:
// ext4 gives it to root (its default reserve user) and to whoever has the
// capability to exceed limits.
bool may_take_the_reserve()
{
    if (::geteuid() == 0)
        return true;
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_SYS_RESOURCE / 32].effective & (1u << (CAP_SYS_RESOURCE % 32))) != 0;
}

// What ext4 keeps back even from root, in blocks, as its sysfs tells it;
// false where it does not.
bool ext4_last_reserve(int directory, unsigned long long &blocks)
{
    struct stat where;
    if (::fstat(directory, &where) != 0)
        return false;
    char device[PATH_MAX], path[PATH_MAX];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(where.st_dev),
                  minor(where.st_dev));
    ssize_t length = ::readlink(path, device, sizeof device - 1);
    if (length < 0)
        return false;
    device[length] = '\0';
    const char *name = std::strrchr(device, '/');
    int joined = std::snprintf(path, sizeof path, "/sys/fs/ext4/%s/reserved_clusters",
                               name != nullptr ? name + 1 : device);
    if (joined < 0 || size_t(joined) >= sizeof path)
        return false;
    fd_holder file(::open(path, O_RDONLY | O_CLOEXEC));
    char number[32] = "";
    ssize_t count = file.is_open() ? ::read(file.get(), number, sizeof number - 1) : -1;
    if (count <= 0)
        return false;
    number[count] = '\0';
    char *end = nullptr;
    blocks = std::strtoull(number, &end, 10);
    return end != number;
}

// Root, where it may exceed limits, takes ext4's reserve for root too, all
// but its last reserve; where that cannot be told, it is counted as any
// user. Other file systems keep no reserve that root may take.
unsigned long long available_blocks(int directory, const struct statvfs &room, bool ext4)
{
    unsigned long long last = 0;
    if (ext4 && may_take_the_reserve() && ext4_last_reserve(directory, last))
        return room.f_bfree > last ? room.f_bfree - last : 0;
    return room.f_bavail;
}

// False where the file system cannot tell.
bool room_rules_of(int directory, const struct statvfs &room, room_rules &rules)
{
    struct statfs kind;
    if (::fstatfs(directory, &kind) != 0)
        return false;
    bool xfs = kind.f_type == XFS_SUPER_MAGIC, ext4 = kind.f_type == EXT4_SUPER_MAGIC;
    rules.block = room.f_frsize != 0 ? room.f_frsize : 1;
    rules.available = available_blocks(directory, room, ext4);
    rules.counts_inodes = room.f_files != 0;
    rules.inodes = room.f_favail;
    rules.create_reserve = xfs ? XFS_CREATE_RESERVE : 0;
    rules.write_slack = xfs ? XFS_WRITE_SLACK : 0;
    return true;
}

unsigned long long free_after(const room_rules &rules, const room_taken &taken)
{
    return rules.available > taken.blocks ? rules.available - taken.blocks : 0;
}

// Whether one more file can be created: an inode, and on XFS its reserve.
bool has_room_to_create(const room_rules &rules, room_taken &taken)
{
    ++taken.inodes;
    return (!rules.counts_inodes || taken.inodes <= rules.inodes) &&
           free_after(rules, taken) >= rules.create_reserve;
}

// Whether `size` bytes can be written, in whole blocks, and takes them.
bool has_room_to_write(const room_rules &rules, room_taken &taken, unsigned long long size)
{
    unsigned long long blocks = (size + rules.block - 1) / rules.block;
    bool fits = free_after(rules, taken) >= blocks + rules.write_slack;
    taken.blocks += blocks;
    return fits;
}

} // namespace

work_place place_of(int directory)
{
    work_place place;
    struct statvfs room;
    bool knows = ::fstatvfs(directory, &room) == 0;
    place.read_only = knows && (room.f_flag & ST_RDONLY) != 0;
    int flags = inode_flags(directory, ".");
    place.fixed = (flags & FS_IMMUTABLE_FL) != 0;
    place.kept = (flags & FS_APPEND_FL) != 0;
    place.may_write = may_write_in(directory, ".");
    struct stat status;
    if (::fstat(directory, &status) == 0) {
        place.sticky = (status.st_mode & S_ISVTX) != 0;
        place.owner = status.st_uid;
    }
    place.links_refused = ::fpathconf(directory, _PC_LINK_MAX) == 1;
    place.knows_room = knows && room_rules_of(directory, room, place.room);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        place.file_size_limit = limit.rlim_cur;
    return place;
}

room_taken room_before_databases(int directory, const work_place &place)
{
    struct stat lock;
    room_taken taken;
    taken.inodes = !place.fixed && !place.kept &&
                   ::fstatat(directory, LOCK_FILE_NAME, &lock, AT_SYMLINK_NOFOLLOW) != 0;
    return taken;
}

bool foresee_locking(int directory, const work_place &place, const char *directory_path,
                     const char *lock_path, desc_result &result)
{
    struct stat lock;
    // A directory where no name can be removed or renamed needs no lock.
    if (place.read_only || place.fixed || place.kept ||
        ::fstatat(directory, LOCK_FILE_NAME, &lock, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (!place.may_write)
        return fail(result, directory_path, desc_message::work_not_writable);
    room_taken nothing;
    return !place.knows_room || has_room_to_create(place.room, nothing) ||
           fail(result, lock_path, desc_message::cannot_lock_work, ENOSPC);
}

namespace {

// In a directory with the sticky bit, only root, the file's owner and the
// directory's may remove or rename a file.
bool sticky_keeps(const work_place &place, const struct stat &file)
{
    uid_t user = ::geteuid();
    return place.sticky && user != 0 && file.st_uid != user && place.owner != user;
}

// What a removal of `name` meets: a file system that cannot be written, a
// directory or file that keeps its names, a directory the user may not
// write, or one with the sticky bit, where only the file's owner or the
// directory's may remove it.
int removal_error(int directory, const work_place &place, const desc_name &name,
                  const struct stat &status)
{
    if (place.read_only)
        return EROFS;
    if (place.fixed || place.kept || is_locked_in_place(directory, name.name))
        return EPERM;
    if (!place.may_write)
        return EACCES;
    return sticky_keeps(place, status) ? EPERM : 0;
}

} // namespace

bool foresee_leftovers(int directory, const work_place &place, const desc_examination &examination,
                       desc_result &result)
{
    for (const desc_leftover &left : examination.leftovers) {
        int error = left.present ? removal_error(directory, place, *left.name, left.status) : 0;
        if (error != 0)
            return fail(result, left.name->message_path, left.fails, error);
    }
    return true;
}

bool foresee_revert(int directory, const work_place &place, const desc_names &names,
                    const desc_examination &examination, desc_result &result)
{
    const desc_message what = desc_message::cannot_put_backup_back;
    const char *database = names.database.message_path;
    // The revert's steps in their order: the renames, the texts' removal.
    if (place.read_only)
        return fail(result, database, what, EROFS);
    if (place.fixed || place.kept)
        return fail(result, database, what, EPERM);
    if (!place.may_write)
        return fail(result, database, what, EACCES);
    if (is_mount_point(directory, names.database.name) ||
        is_mount_point(directory, names.backup.name))
        return fail(result, database, desc_message::mount_point);
    if ((examination.has_database && is_locked_in_place(directory, names.database.name)) ||
        is_locked_in_place(directory, names.backup.name))
        return fail(result, database, what, EPERM);
    if ((examination.has_database && sticky_keeps(place, examination.database_status)) ||
        sticky_keeps(place, examination.backup_status))
        return fail(result, database, what, EPERM);
    return true;
}

bool foresee_conversion(int directory, const work_place &place, const desc_names &names,
                        const desc_examination &examination, const struct stat *source,
                        bool makes_backup, off_t text_size, room_taken &taken, desc_result &result)
{
    // The run's steps in their order: the leftovers, the temporary file, the
    // text's owner, the backup, the bytes, the rename.
    const char *temp = names.temp.message_path;
    if (!foresee_leftovers(directory, place, examination, result))
        return false;
    int create_error = place.read_only                                              ? EROFS
                       : place.fixed                                                ? EPERM
                       : !place.may_write                                           ? EACCES
                       : place.knows_room && !has_room_to_create(place.room, taken) ? ENOSPC
                                                                                    : 0;
    if (create_error != 0)
        return fail(result, temp, desc_message::cannot_create_temp, create_error);
    // A file of another owner is not linked for this user (protected hard
    // links), so its backup is a copy, which takes the owner first.
    if (source != nullptr && !may_give_owner(*source))
        return makes_backup ? fail(result, names.backup.message_path,
                                   desc_message::cannot_give_backup, EPERM)
                            : fail(result, names.database.message_path,
                                   desc_message::cannot_give_text, EPERM);
    // Where links are refused, the backup is a copy, written dense beside
    // the text.
    bool copies = makes_backup && source != nullptr && place.links_refused;
    if (copies && place.knows_room && !has_room_to_create(place.room, taken))
        return fail(result, names.backup.message_path, desc_message::cannot_make_backup, ENOSPC);
    unsigned long long written = (unsigned long long)text_size;
    if (copies)
        written += (unsigned long long)source->st_size;
    if (place.knows_room && !has_room_to_write(place.room, taken, written))
        return fail(result, temp, desc_message::cannot_write, ENOSPC);
    // A file-size limit fails the write that would pass it, the copy's first,
    // as each piece goes to the copy before the text.
    if (copies && (unsigned long long)source->st_size > place.file_size_limit)
        return fail(result, names.backup.message_path, desc_message::cannot_write, EFBIG);
    if ((unsigned long long)text_size > place.file_size_limit)
        return fail(result, temp, desc_message::cannot_write, EFBIG);
    if (examination.has_database && is_mount_point(directory, names.database.name))
        return fail(result, names.database.message_path, desc_message::mount_point);
    bool database_fixed =
        examination.has_database && is_locked_in_place(directory, names.database.name);
    return !(database_fixed || place.kept) ||
           fail(result, names.database.message_path, desc_message::cannot_replace, EPERM);
}
