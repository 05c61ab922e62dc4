#ifndef DESC_CONVERT_WORK_DIRECTORY_H
#define DESC_CONVERT_WORK_DIRECTORY_H

// The open and locked work directory that holds the databases. Every file
// step goes through its descriptor, so that a move of the directory's name
// during a run cannot make the run act on another directory.

#include "safe_files.h"

struct work_directory {
    fd_holder fd;
    fd_holder lock;             // the lock file, held for the whole run
    const char *what = nullptr; // why it could not be opened or locked
    int error = 0;
};

/// The name of the lock file in the work directory. Only those who may
/// change the databases can open it, so no other user can hold a run back.
extern const char LOCK_FILE_NAME[];

/// Opens the directory at `path`.
work_directory open_work_directory(const char *path);

enum class lock_kind {
    change, // a run that may change files: creates the lock file where it can
    look,   // a check: shares the lock where the file is there, else goes without
};

enum class lock_state { held, busy, failed };

/// Takes the lock, waiting at most `wait_ms` for a process that holds it. A
/// read-only directory, where nothing can change, needs none and counts as
/// held. On failure, `directory` tells why.
lock_state lock_work_directory(work_directory &directory, lock_kind kind, long wait_ms);

#endif
