#ifndef DESC_CONVERT_REVERT_H
#define DESC_CONVERT_REVERT_H

// The way back, for a downgrade: each backup goes back under its database's
// name, where the text is exactly what converting the backup gives, and
// either both databases are reverted or neither. Nothing here prints.

#include <cstddef>

#include "convert.h"

// What a revert does in each situation.
enum class revert_step {
    restore,    // the backup goes back under the database's name
    finish,     // a killed revert put it back: the text it left under the backup name goes
    nothing,    // the old file is already in place, or there is none
    no_backup,  // a text without a backup: fails
    impossible, // the examination failed
};

/// The step a revert takes in each situation: the one table.
revert_step revert_step_of(desc_situation situation);

/// Tells in the plan's result what a revert would do, or why it would fail,
/// changing nothing.
void check_revert_desc_file(desc_plan &plan);

/// Gives each database its old file back from the backup. Where any one
/// cannot be, every one is left as it was: undone by renaming, which needs no
/// room. The caller holds termination signals off meanwhile.
void revert_desc_files(desc_plan *plans, size_t count);

#endif
