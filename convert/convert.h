#ifndef DESC_CONVERT_CONVERT_H
#define DESC_CONVERT_CONVERT_H

// Conversion of the hardware-address description databases of one work
// directory, in place, from the old array of 78-byte records to text lines
// "address:description", keeping each old file beside it with "-1.3.0"
// appended; and the way back. Nothing here prints.

#include <climits>
#include <cstddef>

#include "records.h"
#include "safe_files.h"

/// The situation a database is in before a run: the rows of the table of
/// what a run does. The run, the check and the revert each act on one.
enum class desc_situation {
    old_without_backup,  // old layout (or empty), no backup: converted, backup made
    text_without_backup, // already text: left alone
    text_with_backup,    // already text beside its backup: left alone
    rebuild_from_backup, // missing or empty, backup there: text rebuilt from the backup
    nothing_there,       // neither database nor backup: an empty text created
    backup_in_the_way,   // old layout, a backup that holds other bytes: fails
    backup_copied_back,  // old layout, a backup that is a copy of it: converted
    interrupted,         // database and backup are one file: converted
    interrupted_copy,    // old layout, the start of a copy a killed run left: copied anew
    not_convertible,     // something is not a regular file, or cannot be examined
};

struct desc_failure {
    char path[PATH_MAX];       // the file that the failed step acted on, or the
                               // database where it acted on the work directory
    const char *what;          // the step that failed, e.g. "cannot write"
    int error;                 // its errno, or 0 where no system call failed
    unsigned long long record; // the record it concerns, from 1; 0 for none
};

enum { DESC_FAILURES_MAX = 3 }; // the failed step and what undoing it met

struct desc_result {
    desc_situation situation = desc_situation::not_convertible;
    unsigned long long records = 0; // in the file a conversion reads
    int failures = 0;
    desc_failure failure[DESC_FAILURES_MAX];
};

/// Adds a failure to `result`; beyond DESC_FAILURES_MAX, the first ones are kept.
void add_failure(desc_result &result, const char *path, const char *what, int error,
                 unsigned long long record = 0);

/// The open and locked work directory that holds the databases. Every file
/// step goes through its descriptor, so that a move of the directory's name
/// during a run cannot make the run act on another directory.
struct work_directory {
    fd_holder fd;
    const char *what = nullptr; // why it could not be opened and locked
    int error = 0;
};

/// Opens and locks the directory of `database_path`, waiting at most 30
/// seconds for another process that holds the lock.
void open_work_directory(work_directory &directory, const char *database_path);

/// Converts the database at `path`, in `directory`. On success the database
/// holds the text (or already did) and the old bytes are under the backup
/// name; on failure the database is as it was, and nothing of this call is
/// left behind, except where the failure says that the text is in place.
desc_result convert_desc_file(const work_directory &directory, const char *path);

/// Tells what convert_desc_file would do, reading where it must to find a
/// record that cannot be converted, and changing nothing.
desc_result check_desc_file(const work_directory &directory, const char *path);

/// Gives the database its old file back from the backup, where the text is
/// exactly what converting the backup gives; otherwise fails and keeps both.
desc_result revert_desc_file(const work_directory &directory, const char *path);

#endif
