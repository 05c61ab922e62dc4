#ifndef DESC_CONVERT_NAMES_H
#define DESC_CONVERT_NAMES_H

// The names of the files in the work directory: a database, its backup, the
// files a run writes on its way and the name a file goes by as it is
// removed, and the lock file; and the one read of the directory that tells
// which of them are there.

#include <climits>
#include <cstddef>

// A file of the work directory: its name there, which every step uses with
// the directory's descriptor, and its path as the user gave it, which only
// messages use. Opening the message path would bypass the locked directory.
struct desc_name {
    char name[NAME_MAX + 1];
    char message_path[PATH_MAX];
};

struct desc_names {
    desc_name database;
    desc_name backup;
    desc_name temp; // the text being written
    desc_name copy; // a backup copy being written over an unfinished one
    // The aside name: where a file waits just before it is unlinked, or a
    // file written back until it is whole. It is this run's own, so no other
    // program renames a file onto it.
    desc_name aside;
};

/// The lock file of the work directory. Only those who may change the
/// databases can open it, so no other user can hold a run back.
inline constexpr char LOCK_FILE_NAME[] = "desc_convert.lock";

/// Builds the names of the database `file_name`, whose path for messages
/// is `message_path`; false where a name does not fit.
bool build_names(desc_names &names, const char *file_name, const char *message_path);

// What the read of the work directory found of one database's names: its
// backup, its temporary and copy names, and an aside name that a killed run
// left (empty where there is none). The read sets it all.
struct desc_listing {
    bool backup, temp, copy;
    desc_name left_aside;
};

/// Reads the work directory once and tells in `listings[i]` which names of
/// `names[i]` are there, for each of `count` databases. False, errno telling
/// why, where the directory cannot be read.
bool list_names(int directory, const desc_names *const *names, desc_listing *const *listings,
                size_t count);

#endif
