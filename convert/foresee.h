#ifndef DESC_CONVERT_FORESEE_H
#define DESC_CONVERT_FORESEE_H

// What the write side of a run would meet, told before it is met: the
// file system, the flags and permissions of the files, an owner that cannot
// be given, and room.

#include <sys/types.h>

#include "names.h"
#include "outcome.h"

struct desc_examination;

/// Whether a run that may change files could take the lock: false, with
/// the failure it would meet, where it could not create the lock file.
bool foresee_locking(int directory, const char *lock_path, desc_result &result);

// What the files of a run take of the file system: whole blocks, and
// inodes, counted over the databases in the order the run makes them.
struct room_taken {
    unsigned long long blocks = 0, inodes = 0;
};

/// What a run takes before any database: the lock file's inode, where it
/// would make one.
room_taken room_before_databases(int directory);

/// Tells `result` the failure, in the run's own words, that the first
/// write step of a conversion of `text_size` bytes would meet, and returns
/// false; true where none can be foreseen. `source` is the examined status of the file the old
/// bytes come from, none for a database made from nothing; `makes_backup`:
/// the run would make a new backup. `taken` counts what the run's files
/// take up to this database, and gets this one's.
bool foresee_conversion(int directory, const desc_names &names, const desc_examination &examination,
                        const struct stat *source, bool makes_backup, off_t text_size,
                        room_taken &taken, desc_result &result);

/// The same for a revert: the failure its renames would meet.
bool foresee_revert(int directory, const desc_names &names, const desc_examination &examination,
                    desc_result &result);

#endif
