#ifndef DESC_CONVERT_NAMES_H
#define DESC_CONVERT_NAMES_H

// The names of the files in the work directory: a database, its backup and
// the temporary files of a run, and the lock file.

#include <climits>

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
    desc_name temp;  // the text being written
    desc_name copy;  // a backup copy being written over an unfinished one
    desc_name aside; // a file on its way out: moved off its name first, so that a
                     // removal can see it takes the file it looked at
};

/// The lock file of the work directory. Only those who may change the
/// databases can open it, so no other user can hold a run back.
inline constexpr char LOCK_FILE_NAME[] = "desc_convert.lock";

/// Builds the names of the database `file_name`, whose path for messages
/// is `message_path`; false where a name does not fit.
bool build_names(desc_names &names, const char *file_name, const char *message_path);

#endif
