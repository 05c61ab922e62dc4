#ifndef DESC_CONVERT_PLAN_H
#define DESC_CONVERT_PLAN_H

// What an action will do to each database, decided before any is acted on:
// its names, its examination, and for a revert the text verified against the
// backup; and the one table of what each situation means to each action
// (the conversion's steps, the revert's step, the refusal, the check's
// words), which the conversion, the revert and the check all read.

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
// What a plan sets from its start comes first, so that starting it touches
// few pages; the names, the listing and the room are written as they are
// made.
struct desc_plan {
    int directory = -1; // the open, locked work directory; not owned
    desc_action action = desc_action::convert;
    unsigned long long records = 0; // in the file a conversion reads
    desc_examination examination;
    desc_result result; // the plan's failure, then the action's
    desc_names names;
    desc_listing listing;
    alignas(4096) char start_room[PASS_PIECE]; // the database's first piece, as examined
};

/// Gives the plan of `action` on the database `file_name` of `directory`
/// its names; `message_path` is its path as messages show it. False, told
/// in the plan's result, where a name does not fit.
bool name_desc_file(desc_plan &plan, int directory, desc_action action, const char *file_name,
                    const char *message_path);

/// Examines each database of `plans`, named, changing nothing, after one
/// read of the work directory, whose path messages show as
/// `directory_path`. A situation in which the action cannot go on is told in
/// the plan's result; a revert's text is verified against its backup here,
/// so that both databases are verified before either is changed. Gives in
/// `ready` the plans the action can go on with, and returns their count.
size_t plan_desc_files(desc_plan *const *plans, size_t count, const char *directory_path,
                       desc_plan **ready);

// Where the old bytes of a conversion come from.
enum class old_bytes { none, database, backup };

// What a conversion does to the backup name.
enum class backup_plan {
    none,          // a backup is there already, or none is needed
    make,          // a hard link, or a copy where links are refused
    remake,        // a copy, written beside the unfinished one and renamed over it
    make_for_text, // the text a killed revert left there goes, then make
};

// What a conversion does with a database.
enum class conversion_kind {
    converts, // writes its text
    leaves,   // already text: nothing is written
    refused,  // the plan told why it cannot
};

struct conversion_steps {
    conversion_kind kind;
    old_bytes from = old_bytes::none;
    backup_plan backup = backup_plan::none;
    bool tidies = false; // removes what a killed run left beside it
};

// What a revert does with a database.
enum class revert_step {
    put_back, // the backup goes back under the database's name
    finish,   // a killed revert put it back: the text it left under the backup name goes
    nothing,  // the old file is already in place, or there is none
    refused,  // the plan told why it cannot
};

// The failure a refused action tells, and whether it names the backup or
// the database.
struct refusal {
    desc_message what;
    bool of_backup;
};

// One row of the table of situations: what each action does in it.
struct situation_row {
    desc_situation situation;
    conversion_steps convert;
    revert_step revert;
    refusal refused; // where either action is refused
    // What a check of a conversion says; none where it is refused, as a
    // failure says why.
    const char *check_words;
};

/// The row of `situation`.
const situation_row &row_of(desc_situation situation);

/// The file a conversion of `plan` reads its old bytes from; none where it
/// reads none.
pass_file source_of(const desc_plan &plan);

/// Whether the action removes what a killed run left, in `situation`.
bool removes_leftovers(desc_action action, desc_situation situation);

/// What a conversion or a revert holds of its plan on its way: what the
/// names held when it last looked, and how to take its steps back.
struct plan_action {
    desc_plan *plan = nullptr;
    seen_file database, backup;
    undo_list undo;
};

/// Sets `action` on its way: its first looks compare with the database and
/// the backup as the plan examined them, each held where it was opened.
void begin_action(plan_action &action, desc_plan &plan);

/// Where the action's steps act and tell, with its undo list.
step_place steps_at(plan_action &action);

const desc_names &names_of(const plan_action &action);

/// A step's failure at `file`, told in the plan's result; false.
bool fail_at(plan_action &action, const desc_name &file, desc_message what, int error = 0);

/// Removes what a killed run left under the temporary and the copy names
/// and under another run's aside name, each only where the plan found its
/// bytes under another name that still holds them.
bool remove_leftovers(plan_action &action);

/// What a check says of a plan that holds no failure, in `out`.
void describe_plan(const desc_plan &plan, char *out, size_t size);

#endif
