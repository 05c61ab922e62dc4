#ifndef DESC_CONVERT_WORK_DIRECTORY_H
#define DESC_CONVERT_WORK_DIRECTORY_H

// The open and locked work directory that holds the databases. Every file
// step goes through its descriptor, so that a move of the directory's name
// during a run cannot make the run act on another directory.

#include <climits>

#include "outcome.h"
#include "safe_files.h"

struct work_directory {
    fd_holder fd;
    fd_holder lock;                // the lock file, held for the whole run
    bool owns_lock = false;        // held to change files: removed at the end
    char path[PATH_MAX] = "";      // as messages show them: the directory's
    char lock_path[PATH_MAX] = ""; // and the lock file's
};

/// Opens the directory at `path`; false where it cannot, told in `result`.
bool open_work_directory(const char *path, work_directory &directory, desc_result &result);

/// Whether a run that may change files makes a lock file: not in a
/// directory where no name can be removed or renamed (immutable or
/// append-only), as nothing could change there and the file would stay.
bool needs_lock_file(int directory);

enum class lock_kind {
    change, // a run that may change files: creates the lock file where it can
    share,  // a check: shares the lock where the file is there, else goes without
};

/// Takes the lock, waiting at most `wait_ms` for a process that holds it. A
/// read-only directory, where nothing can change, needs none. False where it
/// is not taken; `result` says why, `work_locked` where another holds it. A
/// check refuses a lock file that the run would refuse.
bool lock_work_directory(work_directory &directory, lock_kind kind, long wait_ms,
                         desc_result &result);

/// Removes the lock file that a run which may change files holds, while it
/// still holds it, and lets the lock go: a work directory keeps nothing of a
/// run. False where the file cannot be removed, told in `result`.
bool unlock_work_directory(work_directory &directory, desc_result &result);

#endif
