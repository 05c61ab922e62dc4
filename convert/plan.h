#ifndef DESC_CONVERT_PLAN_H
#define DESC_CONVERT_PLAN_H

// What an action will do to each database, decided before any is acted on:
// its names, its examination, and for a revert the text verified against the
// backup; and the tables of what each situation means to each action (the
// conversion's steps, the revert's step, the check's words), which the
// conversion, the revert and the check all act on.

#include <cstddef>
#include <sys/types.h>

#include "examine.h"
#include "names.h"
#include "outcome.h"
#include "pass.h"
#include "replace.h"
#include "undo.h"

// How many databases one action takes at most.
enum { DESC_FILES_MAX = 2 };

/// One database of the work directory, examined: what every action acts on.
struct desc_plan {
    int directory = -1; // the open, locked work directory; not owned
    desc_action action = desc_action::convert;
    desc_names names;
    desc_examination examination;
    unsigned long long records = 0; // in the file a conversion reads
    desc_result result;             // the plan's failure, then the action's
};

/// Names and examines the database `file_name` of `directory`, changing
/// nothing; `message_path` is its path as messages show it. A situation in
/// which the action cannot go on is told in the plan's result; a revert's
/// text is verified against its backup here, so that both databases are
/// verified before either is changed. False where the plan holds a failure.
bool plan_desc_file(desc_plan &plan, int directory, desc_action action, const char *file_name,
                    const char *message_path);

// Where the old bytes of a conversion come from.
enum class old_bytes { none, database, backup };

// What a conversion does to the backup name.
enum class backup_plan {
    none,          // a backup is there already, or none is needed
    make,          // a hard link, or a copy where links are refused
    remake,        // a copy, written beside the unfinished one and renamed over it
    make_for_text, // the text a killed revert left there goes, then make
};

struct conversion_steps {
    bool converts; // false: nothing is written
    old_bytes from;
    backup_plan backup;
};

/// The steps a conversion takes in each situation.
conversion_steps conversion_steps_of(desc_situation situation);

/// The file a conversion of `plan` reads its old bytes from; none where it
/// reads none.
pass_file source_of(const desc_plan &plan);

// What a revert does in each situation.
enum class revert_step {
    put_back, // the backup goes back under the database's name
    finish,   // a killed revert put it back: the text it left under the backup name goes
    nothing,  // the old file is already in place, or there is none
    refused,  // the plan told why it cannot
};

/// The step a revert takes in each situation.
revert_step revert_step_of(desc_situation situation);

/// Whether the action removes what a killed run left, in `situation`.
bool removes_leftovers(desc_action action, desc_situation situation);

/// What a conversion or a revert holds of its plan on its way: what the
/// names held when it last looked, and how to take its steps back.
struct plan_action {
    desc_plan *plan = nullptr; // none: not on its way
    seen_file database, backup;
    undo_list undo;
};

/// Sets `action` on its way: its first looks compare with the database and
/// the backup as the plan examined them, each held where it was opened.
void begin_action(plan_action &action, desc_plan &plan);

const desc_names &names_of(const plan_action &action);
int work_fd(const plan_action &action);

/// A step's failure at `file`, told in the plan's result; false.
bool fail_at(plan_action &action, const desc_name &file, desc_message what, int error = 0);

/// A file the action holds may have lost a second name, which moves its
/// change time and nothing else: that is its state from now on.
bool note_removed_link(plan_action &action, seen_file &file);

/// Removes what a killed run left under the temporary and the copy names,
/// each only where the plan found its bytes under another name that still
/// holds them.
bool remove_leftovers(plan_action &action);

/// What a check says of a plan that holds no failure, in `out`.
void describe_plan(const desc_plan &plan, char *out, size_t size);

#endif
