#include "foresee.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h> // ST_RDONLY
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "examine.h"
#include "linux_calls.h"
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

// The number a file of the kernel's (sysfs, procfs) holds; false where it
// holds none.
bool read_number(const char *path, unsigned long long &value)
{
    fd_holder file(::open(path, O_RDONLY | O_CLOEXEC));
    char number[32] = "";
    ssize_t count = file.is_open() ? read_fully(file.get(), number, sizeof number - 1, 0) : -1;
    if (count <= 0)
        return false;
    number[count] = '\0';
    char *end = nullptr;
    value = std::strtoull(number, &end, 10);
    return end != number;
}

// What XFS reserves, from its geometry, as the kernel computes it: a
// creation takes a worst-case chunk of inodes, the inode btrees' splits and
// a directory entry's blocks and their maps; a write takes, beyond its
// blocks, the worst-case map of them. An operation whose reservation fails
// first writes back and trims what other files hold in reserve, and tries
// again, so only the blocks files already hold count against it. The
// geometry as the kernel's headers declare it; no C library does.
struct xfs_geometry {
    __u32 blocksize, rtextsize, agblocks, agcount, logblocks, sectsize, inodesize, imaxpct;
    __u64 datablocks, rtblocks, rtextents, logstart;
    unsigned char uuid[16];
    __u32 sunit, swidth;
    __s32 version;
    __u32 flags, logsectsize, rtsectsize, dirblocksize, logsunit, sick, checked;
    __u64 reserved[17];
};
constexpr unsigned long XFS_GEOMETRY_REQUEST = _IOR('X', 126, struct xfs_geometry);
constexpr __u32 XFS_VERSION_5 = 1u << 15, XFS_FREE_INODE_BTREE = 1u << 17,
                XFS_LARGE_EXTENT_COUNTS = 1u << 23, XFS_PARENT_POINTERS = 1u << 25;

// Where the geometry cannot be had: bounds for any allocation group's size.
constexpr unsigned long long XFS_CREATE_RESERVE_BOUND = 52, XFS_WRITE_SLACK_BOUND = 5;

// The largest single write of a text: a write unit carried on and a
// piece's text at its largest.
constexpr unsigned long long LARGEST_WRITE = 130 << 10;

// The most levels a btree of `records` can take, its blocks holding at
// least `least[0]` records as leaves and `least[1]` as nodes.
unsigned btree_levels(const unsigned least[2], unsigned long long records)
{
    unsigned long long blocks = (records + least[0] - 1) / least[0];
    unsigned levels = 1;
    for (; blocks > 1; ++levels)
        blocks = (blocks + least[1] - 1) / least[1];
    return levels;
}

// The most levels of a file's block map (the data fork, or the attribute
// fork): its extents' most count, in blocks holding at least `least`
// records, under a root in the inode of at most `root` records.
unsigned map_levels(const unsigned least[2], unsigned long long extents, unsigned root)
{
    unsigned long long blocks = (extents + least[0] - 1) / least[0];
    unsigned levels = 1;
    for (; blocks > 1; ++levels)
        blocks = blocks <= root ? 1 : (blocks + least[1] - 1) / least[1];
    return levels;
}

unsigned log2_up(unsigned long long value)
{
    unsigned log = 0;
    while ((1ULL << log) < value)
        ++log;
    return log;
}

// The blocks a directory entry may take (data fork) or an attribute entry
// (attribute fork): each level of a directory's tree and its map.
unsigned long long entry_reserve(unsigned long long fork_blocks, unsigned long long depth,
                                 unsigned long long blocks_per_split, unsigned levels,
                                 unsigned long long length)
{
    unsigned long long map_splits = (length + blocks_per_split - 1) / blocks_per_split;
    return fork_blocks * depth + depth * map_splits * (levels - 1);
}

// XFS's reservations from its geometry; where the kernel tells none, the
// bounds.
void xfs_room_rules(int directory, room_rules &rules)
{
    xfs_geometry geometry{};
    if (::ioctl(directory, XFS_GEOMETRY_REQUEST, &geometry) != 0 || geometry.blocksize == 0 ||
        geometry.inodesize == 0 || geometry.dirblocksize < geometry.blocksize) {
        rules.create_reserve = XFS_CREATE_RESERVE_BOUND;
        rules.write_slack = XFS_WRITE_SLACK_BOUND;
        return;
    }
    const unsigned long long block = geometry.blocksize;
    const bool v5 = (geometry.flags & XFS_VERSION_5) != 0;
    const bool large_extents = (geometry.flags & XFS_LARGE_EXTENT_COUNTS) != 0;
    // Btree block headers: short (allocation groups' trees) and long (maps).
    const unsigned long long short_header = v5 ? 56 : 16, long_header = v5 ? 72 : 24;
    // The inode btrees: 16-byte records, 4-byte keys and pointers; a
    // record for each chunk of 64 inodes an allocation group can number.
    const unsigned inode_least[2] = {unsigned((block - short_header) / 16 / 2),
                                     unsigned((block - short_header) / 8 / 2)};
    const unsigned inodes_per_block_log = log2_up(block / geometry.inodesize);
    const unsigned long long chunks =
        (1ULL << (log2_up(geometry.agblocks) + inodes_per_block_log)) >> 6;
    const unsigned long long chunk_inodes =
        std::max<unsigned long long>(64, block / geometry.inodesize);
    const unsigned long long chunk_blocks = chunk_inodes >> inodes_per_block_log;
    const unsigned long long inode_reserve =
        chunk_blocks +
        ((geometry.flags & XFS_FREE_INODE_BTREE) != 0 ? 2 : 1) * btree_levels(inode_least, chunks);
    // XFS counts a split of a map for every so many new blocks: the most
    // 8-byte records of a free space btree block, less the least.
    const unsigned long long free_most = (block - short_header) / 8;
    const unsigned long long blocks_per_split = free_most - free_most / 2;
    // The block maps: 16-byte records, keys and pointers; a root of 3
    // records in a data fork, 2 in an attribute fork.
    const unsigned map_most = unsigned((block - long_header) / 16);
    const unsigned map_least[2] = {map_most / 2, map_most / 2};
    const unsigned data_levels =
        map_levels(map_least, large_extents ? (1ULL << 48) - 1 : (1ULL << 31) - 1, 3);
    const unsigned long long directory_blocks = geometry.dirblocksize / block;
    // A directory's tree has at most 5 levels, and its data and free index
    // 2 more.
    unsigned long long entry =
        entry_reserve(directory_blocks, 5 + 2, blocks_per_split, data_levels, directory_blocks);
    if ((geometry.flags & XFS_PARENT_POINTERS) != 0) {
        // The parent pointer, an attribute of the new file, and its name.
        const unsigned attribute_levels =
            map_levels(map_least, large_extents ? (1ULL << 32) - 1 : (1ULL << 15) - 1, 2);
        entry += entry_reserve(1, 5, blocks_per_split, attribute_levels, 1) +
                 (NAME_MAX + blocks_per_split - 1) / blocks_per_split * (attribute_levels - 1);
    }
    rules.create_reserve = inode_reserve + entry;
    rules.map_records[0] = map_most;
    rules.map_records[1] = map_most;
    rules.map_levels = data_levels;
}

// btrfs keeps names, inodes and small files in its metadata, in chunks of
// their own. A step reserves, for each item it changes, a path through the
// tree at its most levels, copied twice, and as much again for the delayed
// references it makes (twice that with the free space tree); it fails for
// room where the metadata's free bytes, less what is reserved (its global
// reserve among them), cannot take that once flushed. A creation and a link
// reserve 5 items, an exchange 15 (measured: 3.75 and 11.25 MiB with 16 KiB
// nodes).
constexpr unsigned long long BTRFS_CREATE_ITEMS = 5, BTRFS_LINK_ITEMS = 5,
                             BTRFS_EXCHANGE_ITEMS = 15, BTRFS_MAX_LEVEL = 8;
// A text shorter than a sector, and of at most max_inline bytes, is kept in
// the metadata once written back: its write reserves data blocks, which a
// flush gives back when the next write needs them.
constexpr unsigned long long BTRFS_DEFAULT_MAX_INLINE = 2048;

// The options of the work directory's mount, from the kernel's table of
// mounts; false where they cannot be read whole.
bool mount_options(int directory, char (&options)[4096])
{
    struct statx status;
    if (statx(directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0)
        return false;
    fd_holder table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!table.is_open())
        return false;
    char wanted[32];
    int wanted_length =
        std::snprintf(wanted, sizeof wanted, "%llu ", (unsigned long long)status.stx_mnt_id);
    // Each line whole in `line`, read a piece at a time; a longer one is
    // skipped.
    char line[sizeof options], piece[4096];
    size_t length = 0;
    bool too_long = false;
    for (off_t at = 0;; at += off_t(sizeof piece)) {
        ssize_t count = read_fully(table.get(), piece, sizeof piece, at);
        if (count <= 0)
            return false;
        for (ssize_t i = 0; i < count; ++i) {
            if (piece[i] != '\n') {
                too_long = too_long || length + 1 >= sizeof line;
                if (!too_long)
                    line[length++] = piece[i];
                continue;
            }
            line[length] = '\0';
            const char *super = std::strstr(line, " - ");
            if (!too_long && super != nullptr &&
                std::strncmp(line, wanted, size_t(wanted_length)) == 0) {
                std::snprintf(options, sizeof options, "%s", super + 3);
                return true;
            }
            length = 0;
            too_long = false;
        }
    }
}

// The number after `name` in a mount's comma-separated options.
bool option_number(const char *options, const char *name, unsigned long long &value)
{
    for (const char *at = std::strstr(options, name); at != nullptr; at = std::strstr(at + 1, name))
        if (at == options || at[-1] == ',' || at[-1] == ' ') {
            value = std::strtoull(at + std::strlen(name), nullptr, 10);
            return true;
        }
    return false;
}

// The bytes of a kind of btrfs chunks ("data", "metadata") free for a
// reservation, as its sysfs tells them.
bool btrfs_free(const char *sysfs, const char *kind, unsigned long long &free)
{
    // The last only on zoned devices.
    static const char *const held[] = {"bytes_used",     "bytes_may_use",  "bytes_pinned",
                                       "bytes_reserved", "bytes_readonly", "bytes_zone_unusable"};
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/allocation/%s/total_bytes", sysfs, kind);
    if (!read_number(path, free))
        return false;
    for (const char *name : held) {
        unsigned long long bytes = 0;
        std::snprintf(path, sizeof path, "%s/allocation/%s/%s", sysfs, kind, name);
        if (!read_number(path, bytes) && name != held[5])
            return false;
        free = free > bytes ? free - bytes : 0;
    }
    return true;
}

// The room of btrfs's data and metadata. Where the metadata cannot take the
// largest step, the run may take a new metadata chunk from the space no
// chunk holds yet, which statfs counts for data: that space is counted for
// the metadata alone. Where sysfs cannot be read, only the data's room is
// known.
void btrfs_room_rules(int directory, const struct statfs &room, room_rules &rules)
{
    char options[4096];
    unsigned long long most = BTRFS_DEFAULT_MAX_INLINE;
    bool options_read = mount_options(directory, options);
    if (options_read)
        option_number(options, "max_inline=", most);
    rules.inline_most = options_read ? std::min(most, rules.block - 1) : 0;
    struct btrfs_ioctl_fs_info_args info {};
    if (::ioctl(directory, BTRFS_IOC_FS_INFO, &info) != 0)
        return;
    const unsigned char *id = info.fsid;
    char sysfs[64];
    std::snprintf(sysfs, sizeof sysfs,
                  "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                  "%02x%02x%02x%02x%02x%02x",
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10],
                  id[11], id[12], id[13], id[14], id[15]);
    unsigned long long data = 0, metadata = 0, logical = 0, on_disk = 0;
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/allocation/metadata/disk_total", sysfs);
    if (!options_read || !btrfs_free(sysfs, "data", data) ||
        !btrfs_free(sysfs, "metadata", metadata) || !read_number(path, on_disk))
        return;
    std::snprintf(path, sizeof path, "%s/allocation/metadata/total_bytes", sysfs);
    // The copies of each metadata block on disk: 2 where it is duplicated.
    unsigned long long copies =
        read_number(path, logical) && logical != 0 && on_disk > logical ? on_disk / logical : 1;
    const bool free_space_tree = std::strstr(options, "space_cache=v2") != nullptr;
    rules.item_reserve = info.nodesize * BTRFS_MAX_LEVEL * 2 * (free_space_tree ? 3 : 2);
    rules.knows_metadata = true;
    // statfs tells no room for data at all where the metadata is full,
    // though the data chunks may still have some.
    unsigned long long data_blocks = data / rules.block;
    unsigned long long unchunked = room.f_bavail > data_blocks ? room.f_bavail - data_blocks : 0;
    rules.metadata_room = metadata;
    if (metadata >= BTRFS_EXCHANGE_ITEMS * rules.item_reserve) {
        rules.available = std::max<unsigned long long>(room.f_bavail, data_blocks);
        return;
    }
    rules.metadata_room += unchunked * rules.block / copies;
    rules.available = data_blocks;
}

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
    return read_number(path, blocks);
}

// Root, where it may exceed limits, takes ext4's reserve for root too, all
// but its last reserve; where that cannot be told, it is counted as any
// user. Other file systems keep no reserve that root may take.
unsigned long long available_blocks(int directory, const struct statfs &room, bool ext4)
{
    unsigned long long last = 0;
    if (ext4 && may_take_the_reserve() && ext4_last_reserve(directory, last))
        return room.f_bfree > last ? room.f_bfree - last : 0;
    return room.f_bavail;
}

// The room rules of the file system that `room` tells of.
void room_rules_of(int directory, const struct statfs &room, room_rules &rules)
{
    bool xfs = room.f_type == XFS_SUPER_MAGIC, ext4 = room.f_type == EXT4_SUPER_MAGIC;
    rules.block = room.f_frsize != 0 ? room.f_frsize : 1;
    rules.available = available_blocks(directory, room, ext4);
    rules.counts_inodes = room.f_files != 0;
    rules.inodes = room.f_ffree;
    if (room.f_type == BTRFS_SUPER_MAGIC)
        btrfs_room_rules(directory, room, rules);
    if (xfs)
        xfs_room_rules(directory, rules);
}

unsigned long long free_after(const room_rules &rules, const room_taken &taken)
{
    return rules.available > taken.blocks ? rules.available - taken.blocks : 0;
}

// Whether btrfs's metadata can take a step that changes `items` items: what
// it reserves is given back once the step is done, and what the step keeps
// is too little to count (measured: a run converts with the metadata room
// of its exchange and not a byte more).
bool has_metadata_for(const room_rules &rules, unsigned long long items)
{
    return !rules.knows_metadata || rules.metadata_room >= items * rules.item_reserve;
}

// Whether one more file can be created: an inode, on XFS its reserve, on
// btrfs its metadata.
bool has_room_to_create(const room_rules &rules, room_taken &taken)
{
    ++taken.inodes;
    return (!rules.counts_inodes || taken.inodes <= rules.inodes) &&
           free_after(rules, taken) >= rules.create_reserve &&
           has_metadata_for(rules, BTRFS_CREATE_ITEMS);
}

// The blocks XFS reserves for the map of `blocks` written at once: a map
// block for each leaf's worth at each level, then one a level up to its
// most levels.
unsigned long long map_reserve(const room_rules &rules, unsigned long long blocks)
{
    unsigned long long reserve = 0;
    for (unsigned level = 0; level < rules.map_levels; ++level) {
        unsigned records = rules.map_records[level == 0 ? 0 : 1];
        blocks = (blocks + records - 1) / records;
        reserve += blocks;
        if (blocks == 1)
            return reserve + rules.map_levels - level - 1;
    }
    return reserve;
}

// Whether `size` bytes can be written, in whole blocks, and takes them. The
// last write is the one that needs most: all the blocks before it, its own
// and their map.
bool has_room_to_write(const room_rules &rules, room_taken &taken, unsigned long long size)
{
    unsigned long long blocks = (size + rules.block - 1) / rules.block;
    unsigned long long last = std::min(blocks, (LARGEST_WRITE + rules.block - 1) / rules.block);
    unsigned long long slack = rules.map_levels != 0 ? map_reserve(rules, last) : rules.write_slack;
    bool fits = free_after(rules, taken) >= blocks + slack;
    if (size > rules.inline_most)
        taken.blocks += blocks;
    return fits;
}

} // namespace

work_place place_of(int directory, bool lock_file_there)
{
    work_place place;
    // One look at the file system tells its kind, its room and its flags.
    struct statfs room;
    bool knows = ::fstatfs(directory, &room) == 0;
    place.read_only = knows && (room.f_flags & ST_RDONLY) != 0;
    int flags = inode_flags(directory, ".");
    place.fixed = (flags & FS_IMMUTABLE_FL) != 0;
    place.kept = (flags & FS_APPEND_FL) != 0;
    place.may_write = may_write_in(directory, ".");
    struct stat status;
    if (::fstat(directory, &status) == 0) {
        place.sticky = (status.st_mode & S_ISVTX) != 0;
        place.owner = status.st_uid;
    }
    // FAT and exFAT keep no second name of a file.
    place.links_refused =
        knows && (room.f_type == MSDOS_SUPER_MAGIC || room.f_type == EXFAT_SUPER_MAGIC);
    place.knows_room = knows;
    if (knows)
        room_rules_of(directory, room, place.room);
    place.lock_file_there = lock_file_there;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        place.file_size_limit = limit.rlim_cur;
    return place;
}

room_taken room_before_databases(const work_place &place)
{
    room_taken taken;
    taken.inodes = !place.fixed && !place.kept && !place.lock_file_there;
    return taken;
}

bool foresee_locking(const work_place &place, const char *directory_path, const char *lock_path,
                     desc_result &result)
{
    // A directory where no name can be removed or renamed needs no lock.
    if (place.read_only || place.fixed || place.kept || place.lock_file_there)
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
    const name_facts at_database = facts_of(directory, names.database.name);
    const name_facts at_backup = facts_of(directory, names.backup.name);
    if (at_database.mount_point || at_backup.mount_point)
        return fail(result, database, desc_message::mount_point);
    if ((examination.has_database && at_database.locked_in_place) || at_backup.locked_in_place)
        return fail(result, database, what, EPERM);
    if ((examination.has_database && sticky_keeps(place, examination.database_status)) ||
        sticky_keeps(place, examination.backup_status))
        return fail(result, database, what, EPERM);
    return !place.knows_room || has_metadata_for(place.room, BTRFS_EXCHANGE_ITEMS) ||
           fail(result, database, what, ENOSPC);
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
    bool links = makes_backup && source != nullptr && !copies;
    if (place.knows_room && ((copies && !has_room_to_create(place.room, taken)) ||
                             (links && !has_metadata_for(place.room, BTRFS_LINK_ITEMS))))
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
    const name_facts at_database =
        examination.has_database ? facts_of(directory, names.database.name) : name_facts{};
    if (at_database.mount_point)
        return fail(result, names.database.message_path, desc_message::mount_point);
    if (at_database.locked_in_place || place.kept)
        return fail(result, names.database.message_path, desc_message::cannot_replace, EPERM);
    return !place.knows_room || has_metadata_for(place.room, BTRFS_EXCHANGE_ITEMS) ||
           fail(result, names.database.message_path, desc_message::cannot_replace, ENOSPC);
}
