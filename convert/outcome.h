#ifndef DESC_CONVERT_OUTCOME_H
#define DESC_CONVERT_OUTCOME_H

// What an action found and did to one database: the situation it was in,
// and the failures, each naming the file its step acted on. Every layer
// above shares these; they include only the message table.

#include <climits>

#include "messages.h"

/// The situation a database is in before a run: the rows of the table of
/// what each action does (plan.cpp), which the run, the check and the revert
/// all read.
enum class desc_situation {
    old_without_backup,         // old layout (or empty), no backup: converted, backup made
    text_without_backup,        // already text: left alone
    text_with_backup,           // already text beside its backup: left alone
    rebuild_from_backup,        // missing or empty, backup there: text rebuilt from the backup
    nothing_there,              // neither database nor backup: an empty text created
    backup_in_the_way,          // old layout, under the backup name a file that is not its old file
                                // (another's, one that cannot be read, other bytes): a conversion
                                // fails, a revert has nothing to do
    damaged_text,               // holds a NUL, no backup, starts as a text's first line: fails
    damaged_text_beside_backup, // holds a NUL, its other bytes the backup's text: fails
    text_under_backup_name,     // missing or empty, a text under the backup name: fails
    backup_copied_back,         // old layout, a backup that is a copy of it: converted
    interrupted,                // database and backup are one file: converted
    interrupted_copy,           // old layout, the start of a copy a killed run left: copied anew
    revert_interrupted,         // old layout, its own text under the backup name, as a killed
                                // revert leaves it: converted anew
    not_convertible,            // something is not a regular file, or cannot be examined
};

// The answer to a question about the files: yes, no, or a call failed,
// which is told. Steps answer whether they succeeded, and tell why not.
enum class answer { yes, no, failed };

// What an action does: a conversion, or the way back. A check of either
// tells what it would do.
enum class desc_action { convert, revert };

struct desc_failure {
    char path[PATH_MAX];       // the file the failed step acted on, as messages show it
    desc_message what;         // the step that failed, e.g. cannot_write
    int error;                 // its errno, or 0 where no system call failed
    unsigned long long record; // the record it concerns, from 1; 0 for none
};

// Room for the step that failed and for what undoing it tells: where each
// name stands and what it keeps.
enum { DESC_FAILURES_MAX = 8 };

// Empty where it is zeros: a result kept for the run is static, so that
// the loader lays it out as zeros and the program's start writes none of its
// pages; any other is made with {}.
struct desc_result {
    int failures;
    int untold; // failures beyond the room, counted so that they are told
    desc_failure failure[DESC_FAILURES_MAX];
};

/// Tells `result` that a step on the file `path` (as messages show it)
/// failed with `what` and its errno; beyond DESC_FAILURES_MAX failures the
/// first ones are kept and the others counted in `untold`. Returns false,
/// for the step to return: every step tells its failure this way.
bool fail(desc_result &result, const char *path, desc_message what, int error = 0,
          unsigned long long record = 0);

#endif
