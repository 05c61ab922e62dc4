#ifndef DESC_CONVERT_OUTCOME_H
#define DESC_CONVERT_OUTCOME_H

// What an action found and did to one database: the situation it was in,
// and the failures, each naming the file its step acted on. Every layer
// above shares these; they include nothing of the project.

#include <climits>

/// The situation a database is in before a run: the rows of the table of
/// what a run does. The run, the check and the revert each switch on it.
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
    revert_interrupted,  // old layout, its own text under the backup name, as a killed
                         // revert leaves it: converted anew
    not_convertible,     // something is not a regular file, or cannot be examined
};

struct desc_failure {
    char path[PATH_MAX];       // the file the failed step acted on, as messages show it
    const char *what;          // the step that failed, e.g. "cannot write"
    int error;                 // its errno, or 0 where no system call failed
    unsigned long long record; // the record it concerns, from 1; 0 for none
};

// Room for the step that failed and for every step that undoing it takes;
// the undo list holds at most DESC_UNDO_STEPS_MAX, and each action asserts
// that its own steps fit.
enum { DESC_UNDO_STEPS_MAX = 4, DESC_FAILURES_MAX = 1 + DESC_UNDO_STEPS_MAX };

struct desc_result {
    desc_situation situation = desc_situation::not_convertible;
    unsigned long long records = 0; // in the file a conversion reads
    int failures = 0;
    int untold = 0; // failures beyond the room, counted so that they are told
    desc_failure failure[DESC_FAILURES_MAX];
};

/// Fills `failure` with the file `path` as messages show it, the step that
/// failed and its errno.
void record_failure(desc_failure &failure, const char *path, const char *what, int error,
                    unsigned long long record = 0);

/// Adds a failure to `result`; beyond DESC_FAILURES_MAX, the first ones are
/// kept and the others counted in `untold`.
void add_failure(desc_result &result, const char *path, const char *what, int error,
                 unsigned long long record = 0);

#endif
