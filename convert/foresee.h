#ifndef DESC_CONVERT_FORESEE_H
#define DESC_CONVERT_FORESEE_H

// What the write side of a run would meet, told before it is met: the
// file system, the flags and permissions of the files, an owner that cannot
// be given, and room, counted as the file system takes it.

#include <sys/types.h>

#include "names.h"
#include "outcome.h"

struct desc_examination;

// The room a run may take on the work directory's file system, and what the
// file system takes beyond a file's own blocks.
struct room_rules {
    unsigned long long block = 1;     // bytes
    unsigned long long available = 0; // blocks this user may take
    bool counts_inodes = false;       // btrfs and tmpfs without a limit count none
    unsigned long long inodes = 0;    // that this user may take
    // XFS: the blocks a creation reserves; and what a write reserves beyond
    // its blocks, a fixed count, or from the records a block of a file's map
    // holds (leaf, node) and its most levels, the worst-case map of them.
    unsigned long long create_reserve = 0, write_slack = 0;
    unsigned map_records[2] = {0, 0}, map_levels = 0;
    // btrfs: a text of at most `inline_most` bytes takes no data block once
    // written; where its metadata is known, the bytes free for reservations
    // and what a step reserves for each item it changes.
    unsigned long long inline_most = 0;
    bool knows_metadata = false;
    unsigned long long metadata_room = 0, item_reserve = 0;
};

// What the check learns of the work directory once, for every question.
struct work_place {
    bool read_only = false;
    bool fixed = false;     // immutable: nothing is created or removed in it
    bool kept = false;      // append-only: nothing is removed or renamed in it
    bool may_write = false; // this user may create and remove names in it
    bool sticky = false;    // only a file's owner or the directory's may remove it
    uid_t owner = 0;
    bool links_refused = false;
    bool knows_room = false;
    room_rules room;
    unsigned long long file_size_limit = ~0ULL; // the most bytes this process may write to a file
    bool lock_file_there = false;               // a run would take it, not make it
};

/// Looks at the work directory's file system, its flags and the user's
/// rights in it; `lock_file_there` where the check could open the lock file.
work_place place_of(int directory, bool lock_file_there);

/// Whether a run that may change files could take the lock: false, with
/// the failure it would meet, where it could not create the lock file.
bool foresee_locking(const work_place &place, const char *directory_path, const char *lock_path,
                     desc_result &result);

// What the files of a run take of the file system: whole blocks, and
// inodes, counted over the databases in the order the run makes them.
struct room_taken {
    unsigned long long blocks = 0, inodes = 0;
};

/// What a run takes before any database: the lock file's inode, where it
/// would make one.
room_taken room_before_databases(const work_place &place);

/// Tells `result` the failure, in the run's own words, that the first
/// write step of a conversion of `text_size` bytes would meet, and returns
/// false; true where none can be foreseen. `source` is the examined status
/// of the file the old bytes come from, none for a database made from
/// nothing; `makes_backup`: the run would make a new backup. `taken` counts
/// what the run's files take up to this database, and gets this one's.
bool foresee_conversion(int directory, const work_place &place, const desc_names &names,
                        const desc_examination &examination, const struct stat *source,
                        bool makes_backup, off_t text_size, room_taken &taken, desc_result &result);

/// The failure the removal of what a killed run left would meet, where the
/// action removes it.
bool foresee_leftovers(int directory, const work_place &place, const desc_examination &examination,
                       desc_result &result);

/// The same for a revert: the failure its renames would meet.
bool foresee_revert(int directory, const work_place &place, const desc_names &names,
                    const desc_examination &examination, desc_result &result);

#endif
