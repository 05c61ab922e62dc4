#include "foresee.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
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

bool is_read_only(int directory)
{
    struct statvfs room;
    return ::fstatvfs(directory, &room) == 0 && (room.f_flag & ST_RDONLY) != 0;
}

// A file system that counts no inodes (btrfs, tmpfs without a limit) has no
// limit on them.
bool has_inodes(const struct statvfs &room, unsigned long long needed)
{
    return room.f_files == 0 || needed <= (unsigned long long)room.f_favail;
}

// A file takes whole blocks.
unsigned long long in_blocks(const struct statvfs &room, unsigned long long size)
{
    unsigned long long block = room.f_frsize != 0 ? room.f_frsize : 1;
    return (size + block - 1) / block * block;
}

} // namespace

room_taken room_before_databases(int directory)
{
    struct stat lock;
    room_taken taken;
    taken.inodes = needs_lock_file(directory) &&
                   ::fstatat(directory, LOCK_FILE_NAME, &lock, AT_SYMLINK_NOFOLLOW) != 0;
    return taken;
}

bool foresee_locking(int directory, const char *lock_path, desc_result &result)
{
    struct stat lock;
    return is_read_only(directory) || !needs_lock_file(directory) ||
           ::fstatat(directory, LOCK_FILE_NAME, &lock, AT_SYMLINK_NOFOLLOW) == 0 ||
           may_write_in(directory, ".") ||
           fail(result, lock_path, desc_message::cannot_lock_work, EACCES);
}

bool foresee_revert(int directory, const desc_names &names, const desc_examination &examination,
                    desc_result &result)
{
    const desc_message what = desc_message::cannot_put_backup_back;
    const char *database = names.database.message_path;
    // The revert's steps in their order: the renames, the texts' removal.
    if (is_read_only(directory))
        return fail(result, database, what, EROFS);
    if (is_locked_in_place(directory, "."))
        return fail(result, database, what, EPERM);
    if (!may_write_in(directory, "."))
        return fail(result, database, what, EACCES);
    if (is_mount_point(directory, names.database.name) ||
        is_mount_point(directory, names.backup.name))
        return fail(result, database, desc_message::mount_point);
    if ((examination.has_database && is_locked_in_place(directory, names.database.name)) ||
        is_locked_in_place(directory, names.backup.name))
        return fail(result, database, what, EPERM);
    return true;
}

bool foresee_conversion(int directory, const desc_names &names, const desc_examination &examination,
                        const struct stat *source, bool makes_backup, off_t text_size,
                        room_taken &taken, desc_result &result)
{
    struct statvfs room;
    bool knows_room = ::fstatvfs(directory, &room) == 0;
    bool read_only = knows_room && (room.f_flag & ST_RDONLY) != 0;
    int directory_flags = inode_flags(directory, ".");
    bool directory_fixed = (directory_flags & FS_IMMUTABLE_FL) != 0; // nothing created
    bool directory_kept = (directory_flags & FS_APPEND_FL) != 0;     // nothing removed
    // The run's steps in their order: the leftover, the temporary file, the
    // text's owner, its bytes, the rename.
    const char *temp = names.temp.message_path;
    if (examination.temp_left) {
        int error =
            read_only                                  ? EROFS
            : S_ISDIR(examination.temp_status.st_mode) ? EISDIR
            : is_locked_in_place(directory, names.temp.name) || directory_fixed || directory_kept
                ? EPERM
                : 0;
        if (error != 0)
            return fail(result, temp, desc_message::cannot_remove_leftover_temp, error);
    }
    int create_error = read_only                                         ? EROFS
                       : directory_fixed                                 ? EPERM
                       : !may_write_in(directory, ".")                   ? EACCES
                       : knows_room && !has_inodes(room, ++taken.inodes) ? ENOSPC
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
    // Where links are refused, the backup is a copy, written dense.
    bool copies = makes_backup && source != nullptr && ::fpathconf(directory, _PC_LINK_MAX) == 1;
    if (copies && knows_room && !has_inodes(room, ++taken.inodes))
        return fail(result, names.backup.message_path, desc_message::cannot_make_backup, ENOSPC);
    if (knows_room) {
        taken.bytes += in_blocks(room, (unsigned long long)text_size);
        if (copies)
            taken.bytes += in_blocks(room, (unsigned long long)source->st_size);
        if (taken.bytes > (unsigned long long)room.f_bavail * room.f_frsize)
            return fail(result, temp, desc_message::cannot_write, ENOSPC);
    }
    if (examination.has_database && is_mount_point(directory, names.database.name))
        return fail(result, names.database.message_path, desc_message::mount_point);
    bool database_fixed =
        examination.has_database && is_locked_in_place(directory, names.database.name);
    return !(database_fixed || directory_kept) ||
           fail(result, names.database.message_path, desc_message::cannot_replace, EPERM);
}
