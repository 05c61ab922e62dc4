/*
 * Turns what the examination finds of a database into what the action will do, and prepares the
 * state its steps share. A plan is first named by name_desc_file; plan_desc_files then lists the
 * directory once for all plans, examines each and looks its situation up in one table, whose row
 * holds the conversion's steps, the revert's step, the refusal and the words of a check. Failures
 * gather in the plan's own result, so one refused database does not stop the others. A ready plan
 * is either described, or given to begin_action, which must come before remove_leftovers.
 */
#include "plan.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "records.h"

namespace {

using situation = desc_situation;
using kind = conversion_kind;

// Fills the refusal column where the row has none to tell; its message is read only once
// is_refused holds for the row.
constexpr refusal NOT_REFUSED = {desc_message::changed, false};
constexpr bool OF_BACKUP = true, OF_DATABASE = false;
// A text is left as it is; what a killed run left beside it goes.
constexpr conversion_steps LEAVES_TIDIED = {kind::leaves, old_bytes::none, backup_plan::none, true};
// One refusal serves both actions, though a row may refuse only one of them: backup_in_the_way
// refuses a conversion, while a revert there has nothing to do.
constexpr conversion_steps REFUSED = {kind::refused};

// A conversion always removes what a killed run left, so only the source of the old bytes and the
// handling of the backup differ between rows.
constexpr conversion_steps converts(old_bytes from, backup_plan backup)
{
    return {kind::converts, from, backup, true};
}

// Used in rows that convert the database's own records; describe_plan adds their count behind it.
const char WOULD_CONVERT[] = "would convert";

// What each action does in each situation: the table of the design notes.
constexpr situation_row SITUATIONS[] = {
    {situation::old_without_backup, converts(old_bytes::database, backup_plan::make),
     revert_step::nothing, NOT_REFUSED, WOULD_CONVERT},
    {situation::text_without_backup,
     LEAVES_TIDIED,
     revert_step::refused,
     {desc_message::no_backup, OF_DATABASE},
     "already text"},
    {situation::text_with_backup, LEAVES_TIDIED, revert_step::put_back, NOT_REFUSED,
     "already text"},
    {situation::rebuild_from_backup, converts(old_bytes::backup, backup_plan::none),
     revert_step::put_back, NOT_REFUSED, "would rebuild from the backup"},
    {situation::nothing_there, converts(old_bytes::none, backup_plan::none), revert_step::nothing,
     NOT_REFUSED, "would create an empty database (neither it nor its backup exists)"},
    {situation::backup_in_the_way,
     REFUSED,
     revert_step::nothing,
     {desc_message::backup_taken, OF_BACKUP},
     nullptr},
    {situation::damaged_text,
     REFUSED,
     revert_step::refused,
     {desc_message::damaged_text, OF_DATABASE},
     nullptr},
    {situation::damaged_text_beside_backup,
     REFUSED,
     revert_step::refused,
     {desc_message::neither_layout, OF_DATABASE},
     nullptr},
    {situation::text_under_backup_name,
     REFUSED,
     revert_step::refused,
     {desc_message::backup_is_text, OF_BACKUP},
     nullptr},
    {situation::backup_copied_back, converts(old_bytes::database, backup_plan::none),
     revert_step::nothing, NOT_REFUSED, WOULD_CONVERT},
    {situation::interrupted, converts(old_bytes::database, backup_plan::none), revert_step::nothing,
     NOT_REFUSED, WOULD_CONVERT},
    {situation::interrupted_copy, converts(old_bytes::database, backup_plan::remake),
     revert_step::nothing, NOT_REFUSED, WOULD_CONVERT},
    {situation::revert_interrupted, converts(old_bytes::database, backup_plan::make_for_text),
     revert_step::finish, NOT_REFUSED, WOULD_CONVERT},
    // The examination told why.
    {situation::not_convertible, REFUSED, revert_step::refused, NOT_REFUSED, nullptr},
};

constexpr size_t ROWS = sizeof SITUATIONS / sizeof SITUATIONS[0];

// row_of indexes the table without a search, so a row out of place would give a database another
// situation's steps. The count is taken from not_convertible, which therefore has to stay the last
// enumerator: it is 13, and there are 14 rows.
constexpr bool rows_in_order()
{
    for (size_t i = 0; i < ROWS; ++i)
        if (SITUATIONS[i].situation != desc_situation(i))
            return false;
    return ROWS == size_t(situation::not_convertible) + 1;
}
static_assert(rows_in_order(), "one row for each situation, in the order of desc_situation");

bool is_refused(desc_action action, const situation_row &row)
{
    return action == desc_action::convert ? row.convert.kind == kind::refused
                                          : row.revert == revert_step::refused;
}

// Where the action removes what a killed run left, a file under its names
// whose bytes are nowhere else stops it: it is not the run's to remove.
bool refuse_foreign_leftovers(desc_plan &plan)
{
    const desc_examination &examination = plan.examination;
    if (!removes_leftovers(plan.action, examination.situation))
        return true;
    // The first such leftover ends the check, while the plan is still being made, so the action
    // does not start and then stop halfway through its removals.
    for (const desc_leftover &left : examination.leftovers)
        if (left.present && !left.own)
            return fail(plan.result, left.name->message_path,
                        S_ISREG(left.status.st_mode) ? desc_message::bytes_nowhere_else
                                                     : desc_message::not_regular);
    return true;
}

// Returns true where the action may go on. A row that does not refuse still has to pass the check
// of leftovers; a refusal is told of the file the row names, the backup or the database.
bool tell_refusal(desc_plan &plan)
{
    const situation_row &row = row_of(plan.examination.situation);
    if (!is_refused(plan.action, row))
        return refuse_foreign_leftovers(plan);
    const desc_names &names = plan.names;
    const desc_name &file = row.refused.of_backup ? names.backup : names.database;
    return fail(plan.result, file.message_path, row.refused.what);
}

// Of a text that is not the backup's conversion, what changed: a backup
// written after the text was, or else the text.
desc_message what_changed(const desc_examination &examination)
{
    // An empty database gets here where its backup holds records, as their text is not empty;
    // comparing times would say nothing useful of it.
    if (examination.database_status.st_size == 0)
        return desc_message::empty_not_reverted;
    const struct timespec &text = examination.database_status.st_mtim;
    const struct timespec &backup = examination.backup_status.st_mtim;
    // Nanoseconds decide only within the same second: a backup at 100 s 5 ns is newer than a text
    // at 100 s 3 ns. Equal times count as a changed text.
    bool backup_newer = backup.tv_sec > text.tv_sec ||
                        (backup.tv_sec == text.tv_sec && backup.tv_nsec > text.tv_nsec);
    return backup_newer ? desc_message::backup_changed : desc_message::text_changed;
}

// Whether the text, where there is one, is exactly what converting the
// backup gives.
answer verify(desc_plan &plan)
{
    desc_examination &examination = plan.examination;
    const desc_names &names = plan.names;
    // The examination may have left the backup closed. Once opened here it stays in the
    // examination, with its status, for whatever follows.
    if (!examination.backup.is_open()) {
        examination.backup = open_regular(plan.directory, names.backup, examination.backup_status,
                                          nullptr, plan.result);
        if (!examination.backup.is_open())
            return answer::failed;
    }
    // With no database there is no text that putting the backup back could lose.
    if (!examination.has_database)
        return answer::yes;
    // Neither text nor copy has a descriptor, so the pass writes nothing and only compares. A
    // match reaches only as far as the text made, hence the sizes are compared too: a database
    // holding the backup's 500 bytes of text and 20 more matches, but 500 is not 520, so the
    // answer is no.
    pass_outcome outcome;
    if (!pass_over_records({examination.backup.get(), &names.backup, &examination.backup_status},
                           {{},
                            {},
                            {examination.database.get(), &names.database,
                             &examination.database_status, examination.database_start}},
                           outcome, plan.result))
        return answer::failed;
    // An equal text holds no NUL: a text, as presumed.
    return outcome.text_matches && outcome.text_size == examination.database_status.st_size
               ? answer::yes
               : answer::no;
}

bool examine(desc_plan &plan, bool presume_text)
{
    // A revert may examine twice; starting from an empty examination keeps anything of the first
    // look out of the second.
    plan.examination = desc_examination();
    return examine_desc_file(plan.directory, plan.names, plan.listing, presume_text,
                             plan.start_room, plan.examination, plan.result);
}

// A revert compares a text whole anyway, so it may tell one by its start;
// a database so taken for text is read whole before the plan says anything
// of it as a text: it may hold old records further on.
bool plan_revert(desc_plan &plan)
{
    desc_examination &examination = plan.examination;
    // Without the second look, old records that merely start like a text would be refused for
    // having no backup. The recursion ends because the new examination is asked not to presume.
    if (examination.text_presumed && examination.situation == desc_situation::text_without_backup)
        return examine(plan, false) && plan_revert(plan);
    if (row_of(examination.situation).revert != revert_step::put_back)
        return tell_refusal(plan);
    switch (verify(plan)) {
    case answer::yes:
        return refuse_foreign_leftovers(plan);
    case answer::no:
        // The difference may only mean that the database is no text at all, so it is examined in
        // full before a change is blamed on anyone.
        if (examination.text_presumed)
            return examine(plan, false) && plan_revert(plan);
        return fail(plan.result, plan.names.database.message_path, what_changed(examination));
    // verify has told the failure already; nothing is added to it.
    case answer::failed:
        break;
    }
    return false;
}

bool plan_desc_file(desc_plan &plan)
{
    bool reverting = plan.action == desc_action::revert;
    if (!examine(plan, reverting))
        return false;
    pass_file source = source_of(plan);
    if (source.status != nullptr)
        plan.records = record_count((unsigned long long)source.status->st_size);
    return reverting ? plan_revert(plan) : tell_refusal(plan);
}

} // namespace

bool name_desc_file(desc_plan &plan, int directory, desc_action action, const char *file_name,
                    const char *message_path)
{
    plan.directory = directory;
    plan.action = action;
    // The failure takes the caller's path, since the names that would hold it could not be built.
    return build_names(plan.names, file_name, message_path) ||
           fail(plan.result, message_path, desc_message::path_too_long, ENAMETOOLONG);
}

// Needs at most DESC_FILES_MAX plans, all named in the same directory, and room in `ready` for
// `count` pointers. Those that can go on are put there in their given order: of three with the
// second refused, it gets the first and third, and 2 is returned.
size_t plan_desc_files(desc_plan *const *plans, size_t count, const char *directory_path,
                       desc_plan **ready)
{
    const desc_names *names[DESC_FILES_MAX];
    desc_listing *listings[DESC_FILES_MAX];
    for (size_t i = 0; i < count; ++i) {
        names[i] = &plans[i]->names;
        listings[i] = &plans[i]->listing;
    }
    // errno is kept at once, before other calls can change it; a listing that failed then fails
    // each plan in its own result.
    int error = count == 0 || list_names(plans[0]->directory, names, listings, count) ? 0 : errno;
    size_t ready_count = 0;
    for (size_t i = 0; i < count; ++i) {
        desc_plan &plan = *plans[i];
        if (error != 0)
            fail(plan.result, directory_path, desc_message::cannot_read, error);
        else if (plan_desc_file(plan))
            ready[ready_count++] = &plan;
    }
    return ready_count;
}

const situation_row &row_of(desc_situation situation)
{
    return SITUATIONS[size_t(situation)];
}

// The descriptor and the pointers still belong to the plan, so the result is good only until the
// plan is examined again or goes away. Where no old bytes are read, its descriptor is -1 and its
// status null.
pass_file source_of(const desc_plan &plan)
{
    const desc_examination &examination = plan.examination;
    switch (row_of(examination.situation).convert.from) {
    case old_bytes::database:
        return {examination.database.get(), &plan.names.database, &examination.database_status,
                examination.database_start};
    case old_bytes::backup:
        return {examination.backup.get(), &plan.names.backup, &examination.backup_status};
    case old_bytes::none:
        break;
    }
    return {};
}

bool removes_leftovers(desc_action action, desc_situation situation)
{
    const situation_row &row = row_of(situation);
    // A revert tidies even where the database is already in the old layout; only a refusal keeps
    // it from doing so.
    return action == desc_action::revert ? row.revert != revert_step::refused : row.convert.tidies;
}

// The action borrows the plan's descriptors but has its own copy of each status, which later steps
// may bring up to date. The plan must outlive it, and has to be set before steps_at reads it for
// the undo.
void begin_action(plan_action &action, desc_plan &plan)
{
    const desc_examination &examination = plan.examination;
    action.plan = &plan;
    action.database = {examination.has_database, examination.database_status,
                       examination.database.get()};
    action.backup = {examination.has_backup, examination.backup_status, examination.backup.get()};
    action.undo.begin(steps_at(action));
}

step_place steps_at(plan_action &action)
{
    desc_plan &plan = *action.plan;
    // Points into the action itself, which must stay where it is while a step uses this.
    return {plan.directory, plan.names, plan.result, &action.undo};
}

const desc_names &names_of(const plan_action &action)
{
    return action.plan->names;
}

bool fail_at(plan_action &action, const desc_name &file, desc_message what, int error)
{
    return fail(action.plan->result, file.message_path, what, error);
}

namespace {

// A file the action holds may have lost a second name with a leftover,
// which moves its change time and nothing else: that is its state from now
// on.
bool note_removed_link(plan_action &action, seen_file &file)
{
    struct stat now;
    if (!file.present || file.held < 0)
        return true;
    if (::fstat(file.held, &now) != 0)
        return fail_at(action, names_of(action).database, desc_message::cannot_examine, errno);
    if (!is_same_file(file.status, now) || !has_same_size_and_time(file.status, now))
        return fail_at(action, names_of(action).database, desc_message::changed);
    // Otherwise a later comparison of change times would take the run's own removal for a change
    // by someone else.
    file.status = now;
    return true;
}

} // namespace

bool remove_leftovers(plan_action &action)
{
    const step_place at = steps_at(action);
    bool any = false;
    for (const desc_leftover &left : action.plan->examination.leftovers) {
        any = any || left.present;
        if (!remove_as_seen(at, {left.name,
                                 {left.present, left.status, left.held.get()},
                                 sameness::unwritten,
                                 left.kept_by,
                                 {left.fails, desc_message::bytes_nowhere_else,
                                  desc_message::other_file_kept}}))
            return false;
    }
    // If no leftover was present, no link was removed and the states held are still current.
    return !any ||
           (note_removed_link(action, action.database) && note_removed_link(action, action.backup));
}

// For a conversion the plan must not be a refused one, as those rows have null words. One record
// gives "would convert 1 record", none gives "would convert 0 records".
void describe_plan(const desc_plan &plan, char *out, size_t size)
{
    const situation_row &row = row_of(plan.examination.situation);
    if (plan.action == desc_action::revert) {
        bool reverts = row.revert == revert_step::put_back || row.revert == revert_step::finish;
        std::snprintf(out, size, "%s", reverts ? "would revert" : "already in the old layout");
        return;
    }
    // A conversion of the database's own records counts them.
    if (row.convert.from == old_bytes::database)
        std::snprintf(out, size, "%s %llu record%s", row.check_words, plan.records,
                      plan.records == 1 ? "" : "s");
    else
        std::snprintf(out, size, "%s", row.check_words);
}
