/*
 * Turns what an examination found of a database and its backup into what a conversion or a revert
 * is to do. plan_desc_file comes first: it builds the names, examines the files and either tells a
 * refusal in the plan's result or returns true. The tables of steps, the leftover check and the
 * wording all switch on the same situation, so they have to agree with each other. begin_action
 * then copies the examined state into an action, and remove_leftovers works on that copy, so it
 * can only follow.
 */
#include "plan.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "records.h"

namespace {

// The failure a situation is for an action, where it is one.
bool refusal_of(desc_action action, desc_situation situation, desc_message &what)
{
    // The switch names every situation and has no default, so a compiler can warn when a new one
    // is not placed. `what` may be set even where the answer is false: backup_in_the_way sets
    // backup_taken for a revert too, which is not refused. Callers read it only after true.
    switch (situation) {
    case desc_situation::backup_in_the_way:
        what = desc_message::backup_taken;
        return action == desc_action::convert;
    case desc_situation::old_beside_other_backup:
        what = desc_message::neither_layout;
        return action == desc_action::convert;
    case desc_situation::damaged_text_beside_backup:
        what = desc_message::neither_layout;
        return true;
    case desc_situation::text_under_backup_name:
        what = desc_message::backup_is_text;
        return true;
    case desc_situation::damaged_text:
        what = desc_message::damaged_text;
        return true;
    case desc_situation::text_without_backup:
        what = desc_message::no_backup;
        return action == desc_action::revert;
    case desc_situation::old_without_backup:
    case desc_situation::text_with_backup:
    case desc_situation::rebuild_from_backup:
    case desc_situation::nothing_there:
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
    case desc_situation::interrupted_copy:
    case desc_situation::revert_interrupted:
    case desc_situation::not_convertible:
        break;
    }
    return false;
}

// Where the action removes what a killed run left, a file under its names
// whose bytes are nowhere else stops it: it is not the run's to remove.
bool refuse_foreign_leftovers(desc_plan &plan)
{
    // Leftovers the action will not touch cannot stop it, so they are looked at only where
    // removes_leftovers says they go.
    const desc_examination &examination = plan.examination;
    if (!removes_leftovers(plan.action, examination.situation))
        return true;
    // Pairs each leftover with its name by reference, so nothing is copied and the table must not
    // outlive the plan.
    const struct {
        const desc_leftover &left;
        const desc_name &name;
    } leftovers[] = {{examination.temp, plan.names.temp},
                     {examination.copy, plan.names.copy},
                     {examination.aside, plan.names.aside}};
    // The first foreign leftover ends the loop, so at most one is told in a run.
    for (const auto &leftover : leftovers) {
        const desc_leftover &left = leftover.left;
        if (left.present && !left.own)
            return fail(plan.result, leftover.name.message_path,
                        S_ISREG(left.status.st_mode) ? desc_message::bytes_nowhere_else
                                                     : desc_message::not_regular);
    }
    return true;
}

// Returns true where the plan may go on. A situation that is no refusal in itself still has to
// pass the check of the leftovers.
bool tell_refusal(desc_plan &plan)
{
    // Only a starting value: refusal_of leaves it alone for situations such as nothing_there, and
    // it is not read then.
    desc_message what = desc_message::no_backup;
    if (!refusal_of(plan.action, plan.examination.situation, what))
        return refuse_foreign_leftovers(plan);
    const desc_names &names = plan.names;
    // The message has to name the file it is about: these two concern what stands under the backup
    // name, the others the database.
    bool on_backup = what == desc_message::backup_taken || what == desc_message::backup_is_text;
    const desc_name &file = on_backup ? names.backup : names.database;
    return fail(plan.result, file.message_path, what);
}

// Of a text that is not the backup's conversion, what changed: a backup
// written after the text was, or else the text.
desc_message what_changed(const desc_examination &examination)
{
    // An empty database has no text that could have been changed, so it gets its own message
    // whatever the times say.
    if (examination.database_status.st_size == 0)
        return desc_message::empty_not_reverted;
    const struct timespec &text = examination.database_status.st_mtim;
    const struct timespec &backup = examination.backup_status.st_mtim;
    // Seconds decide first, nanoseconds only between equal seconds: a backup of 10 s 500 ns beside
    // a text of 10 s 200 ns is the newer one. Equal times count as a changed text.
    bool backup_newer = backup.tv_sec > text.tv_sec ||
                        (backup.tv_sec == text.tv_sec && backup.tv_nsec > text.tv_nsec);
    return backup_newer ? desc_message::backup_changed : desc_message::text_changed;
}

// Whether the text, where there is one, is exactly what converting the
// backup gives.
answer verify(desc_plan &plan)
{
    // Not const, as the backup is opened here where the examination left it closed, and stays open
    // in the plan for later steps.
    desc_examination &examination = plan.examination;
    const desc_names &names = plan.names;
    if (!examination.backup.is_open()) {
        examination.backup = open_regular(plan.directory, names.backup, examination.backup_status,
                                          nullptr, plan.result);
        if (!examination.backup.is_open())
            return answer::failed;
    }
    // Checked after the backup was opened, so a backup that cannot be opened fails the revert even
    // where there is no text to compare.
    if (!examination.has_database)
        return answer::yes;
    // The source is given without its status, so the pass reads the backup to its real end, and
    // with no text or copy target it writes nothing. The sizes must be compared as well:
    // text_matches speaks only for the bytes the backup makes. With 100 bytes made and a database
    // of 150, the first 100 can match while 50 more follow.
    pass_outcome outcome;
    if (!pass_over_records({examination.backup.get(), &names.backup},
                           {{}, {}, {examination.database.get(), &names.database}}, outcome,
                           plan.result))
        return answer::failed;
    // An equal text holds no NUL: a text, as presumed.
    return outcome.text_matches && outcome.text_size == examination.database_status.st_size
               ? answer::yes
               : answer::no;
}

// Declared ahead because examine_whole and plan_revert call each other.
bool plan_revert(desc_plan &plan);

// A database taken for text by its start is read whole before the plan
// says anything of it as a text: it may hold old records further on.
bool examine_whole(desc_plan &plan)
{
    // The first examination is dropped whole, so nothing concluded from the text's start survives.
    // Passing false asks that no text be presumed this time, which ends the recursion: plan_revert
    // comes back here only for a presumed text.
    plan.examination = desc_examination();
    return examine_desc_file(plan.directory, plan.names, false, plan.examination, plan.result) &&
           plan_revert(plan);
}

// Compares the text with the backup only where the backup is to be put back; the other situations
// are settled by tell_refusal alone.
bool plan_revert(desc_plan &plan)
{
    desc_examination &examination = plan.examination;
    // This would be refused for want of a backup, but that refusal calls the file a text, which so
    // far only its start suggests.
    if (examination.text_presumed && examination.situation == desc_situation::text_without_backup)
        return examine_whole(plan);
    if (revert_step_of(examination.situation) != revert_step::put_back)
        return tell_refusal(plan);
    switch (verify(plan)) {
    case answer::yes:
        // The text can be made again from the backup, so putting the old records back loses
        // nothing; only a foreign leftover can still stop it.
        return refuse_foreign_leftovers(plan);
    case answer::no:
        // A difference may mean that a presumed text is none at all, so it is read whole before
        // being called changed.
        if (examination.text_presumed)
            return examine_whole(plan);
        return fail(plan.result, plan.names.database.message_path, what_changed(examination));
    // verify has told its failure already; telling another here would count it twice.
    case answer::failed:
        break;
    }
    return false;
}

} // namespace

// The order matters: the examination needs the names, and the source and the refusals need the
// situation it finds. On false the reason is in plan.result.
bool plan_desc_file(desc_plan &plan, int directory, desc_action action, const char *file_name,
                    const char *message_path)
{
    plan.directory = directory;
    plan.action = action;
    // No system call failed here, so the errno is supplied by hand.
    if (!build_names(plan.names, file_name, message_path))
        return fail(plan.result, message_path, desc_message::path_too_long, ENAMETOOLONG);
    // A revert compares a text whole anyway, so it may tell one by its start.
    if (!examine_desc_file(directory, plan.names, action == desc_action::revert, plan.examination,
                           plan.result))
        return false;
    // A situation without old records to read gives a source with no status, and the count is then
    // left as it was.
    pass_file source = source_of(plan);
    if (source.status != nullptr)
        plan.records = record_count((unsigned long long)source.status->st_size);
    return action == desc_action::revert ? plan_revert(plan) : tell_refusal(plan);
}

// Gives, in order, whether the situation converts, where the old records are read from, and what
// happens to the backup. For rebuild_from_backup that is true, the backup, and no backup to make,
// as the one being read is it.
conversion_steps conversion_steps_of(desc_situation situation)
{
    switch (situation) {
    case desc_situation::old_without_backup:
        return {true, old_bytes::database, backup_plan::make};
    // Both have the old bytes under the backup name already, as a copy or as the same file, so
    // making a backup would be needless.
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
        return {true, old_bytes::database, backup_plan::none};
    case desc_situation::interrupted_copy:
        // The file under the backup name holds only the start of the old bytes, so it cannot serve
        // as the backup and is made anew.
        return {true, old_bytes::database, backup_plan::remake};
    case desc_situation::rebuild_from_backup:
        return {true, old_bytes::backup, backup_plan::none};
    case desc_situation::nothing_there:
        return {true, old_bytes::none, backup_plan::none};
    case desc_situation::revert_interrupted:
        return {true, old_bytes::database, backup_plan::make_for_text};
    case desc_situation::text_without_backup:
    case desc_situation::text_with_backup:
    case desc_situation::backup_in_the_way:
    case desc_situation::old_beside_other_backup:
    case desc_situation::damaged_text:
    case desc_situation::damaged_text_beside_backup:
    case desc_situation::text_under_backup_name:
    case desc_situation::not_convertible:
        break;
    }
    // With `from` none, source_of finds no source for these, and describe_plan adds no count.
    return {false, old_bytes::none, backup_plan::none};
}

// The result borrows the plan's descriptor, name and status, so it is good only while the plan
// lives and its examination is not replaced. Ask again after a new examination.
pass_file source_of(const desc_plan &plan)
{
    const desc_examination &examination = plan.examination;
    switch (conversion_steps_of(examination.situation).from) {
    case old_bytes::database:
        return {examination.database.get(), &plan.names.database, &examination.database_status};
    case old_bytes::backup:
        return {examination.backup.get(), &plan.names.backup, &examination.backup_status};
    case old_bytes::none:
        break;
    }
    return {};
}

// backup_in_the_way and old_beside_other_backup stop a conversion in refusal_of, yet are no
// refusal here: the database is in the old layout already, so a revert has nothing to put back.
revert_step revert_step_of(desc_situation situation)
{
    switch (situation) {
    case desc_situation::text_with_backup:
    case desc_situation::rebuild_from_backup:
        return revert_step::put_back;
    case desc_situation::revert_interrupted:
        // The old records are back under the database's name; what remains is its text, still
        // under the backup name.
        return revert_step::finish;
    case desc_situation::old_without_backup:
    case desc_situation::nothing_there:
    case desc_situation::backup_in_the_way:
    case desc_situation::old_beside_other_backup:
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
    case desc_situation::interrupted_copy:
        return revert_step::nothing;
    case desc_situation::text_without_backup:
    case desc_situation::damaged_text_beside_backup:
    case desc_situation::text_under_backup_name:
    case desc_situation::damaged_text:
    case desc_situation::not_convertible:
        break;
    }
    return revert_step::refused;
}

// A revert with nothing to put back still clears leftovers, and so does a conversion that finds
// the text beside its backup. A text without a backup keeps them under either action.
bool removes_leftovers(desc_action action, desc_situation situation)
{
    if (action == desc_action::revert)
        return revert_step_of(situation) != revert_step::refused;
    return conversion_steps_of(situation).converts || situation == desc_situation::text_with_backup;
}

// The statuses are copied, so renewing them later leaves the examination as it was. The
// descriptors are only borrowed and the plan is held by pointer, so the plan must outlive the
// action and stay where it is.
void begin_action(plan_action &action, desc_plan &plan)
{
    const desc_examination &examination = plan.examination;
    action.plan = &plan;
    action.database = {examination.has_database, examination.database_status,
                       examination.database.get()};
    action.backup = {examination.has_backup, examination.backup_status, examination.backup.get()};
    action.undo.begin(plan.directory, plan.result);
}

const desc_names &names_of(const plan_action &action)
{
    return action.plan->names;
}

int work_fd(const plan_action &action)
{
    return action.plan->directory;
}

bool fail_at(plan_action &action, const desc_name &file, desc_message what, int error)
{
    return fail(action.plan->result, file.message_path, what, error);
}

// Renews the status of a file that may have lost a link. Removing a leftover that is another name
// of the same file changes its link count and change time, so the status as examined would no
// longer fit it.
bool note_removed_link(plan_action &action, seen_file &file)
{
    struct stat now;
    // A file that is absent, or of which no descriptor is held, has nothing to renew.
    if (!file.present || file.held < 0)
        return true;
    if (::fstat(file.held, &now) != 0)
        return fail_at(action, names_of(action).database, desc_message::cannot_examine, errno);
    // Checked before the new status is taken over: otherwise a write made since the examination
    // would pass for what the action had seen.
    if (!is_same_file(file.status, now) || !has_same_size_and_time(file.status, now))
        return fail_at(action, names_of(action).database, desc_message::changed);
    file.status = now;
    return true;
}

namespace {

bool remove_leftover(plan_action &action, const desc_leftover &left, const desc_name &name,
                     const desc_name &aside, desc_message what)
{
    // Carries the status and descriptor from the examination, so the removal can be held to the
    // file seen then and not merely to its name.
    guarded_removal removal = {&name,
                               {left.present, left.status, left.held.get()},
                               look::unwritten,
                               left.kept_by,
                               &aside,
                               &name,
                               what,
                               desc_message::bytes_nowhere_else,
                               desc_message::other_file_kept};
    // A leftover that is not there counts as removed. Of the answers only yes goes on: both
    // another file in its place and a failed call give false.
    return !left.present ||
           remove_as_seen(work_fd(action), removal, action.plan->result) == answer::yes;
}

} // namespace

bool remove_leftovers(plan_action &action)
{
    const desc_examination &examination = action.plan->examination;
    const desc_names &names = names_of(action);
    // With no leftover no link was removed, so the statuses still hold and the whole step is
    // skipped.
    bool any = examination.aside.present || examination.temp.present || examination.copy.present;
    // The aside name first, as the others go by way of it; its own file goes
    // by way of another of the run's names that is free, as a removal by
    // name would take whatever another program put there in that moment.
    const desc_name &aside_aside = !examination.temp.present   ? names.temp
                                   : !examination.copy.present ? names.copy
                                                               : names.aside;
    // The first failure stops the chain. With temp absent, the aside file goes by way of temp;
    // with temp there and copy absent, by way of copy; with both there, its own name is all that
    // is left. The statuses are renewed last, as each removal before may have changed a link
    // count.
    return !any ||
           (remove_leftover(action, examination.aside, names.aside, aside_aside,
                            desc_message::cannot_remove_leftover_temp) &&
            remove_leftover(action, examination.temp, names.temp, names.aside,
                            desc_message::cannot_remove_leftover_temp) &&
            remove_leftover(action, examination.copy, names.copy, names.aside,
                            desc_message::cannot_remove_leftover_copy) &&
            note_removed_link(action, action.database) && note_removed_link(action, action.backup));
}

namespace {

// The words for situations whose source is the database are completed by describe_plan with a
// count, so they must read well before "3 records".
const char *conversion_words(desc_situation situation)
{
    switch (situation) {
    case desc_situation::old_without_backup:
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
    case desc_situation::interrupted_copy:
    case desc_situation::revert_interrupted:
        return "would convert";
    case desc_situation::text_without_backup:
    case desc_situation::text_with_backup:
        return "already text";
    case desc_situation::rebuild_from_backup:
        return "would rebuild from the backup";
    case desc_situation::nothing_there:
        return "would create an empty database (neither it nor its backup exists)";
    case desc_situation::backup_in_the_way:
    case desc_situation::old_beside_other_backup:
    case desc_situation::damaged_text:
    case desc_situation::damaged_text_beside_backup:
    case desc_situation::text_under_backup_name:
    case desc_situation::not_convertible:
        break; // these always come with the failure that says why
    }
    return "would fail";
}

// Goes by revert_step_of rather than by a table of its own, so what is announced follows the step.
const char *revert_words(desc_situation situation)
{
    switch (revert_step_of(situation)) {
    case revert_step::put_back:
    case revert_step::finish:
        return "would revert";
    case revert_step::nothing:
        return "already in the old layout";
    case revert_step::refused:
        break; // these always come with the failure that says why
    }
    return "would fail";
}

} // namespace

// snprintf cuts the words to `size` and ends them with a NUL, so `size` must be the full room at
// `out`.
void describe_plan(const desc_plan &plan, char *out, size_t size)
{
    desc_situation situation = plan.examination.situation;
    if (plan.action == desc_action::revert) {
        std::snprintf(out, size, "%s", revert_words(situation));
        return;
    }
    // A conversion of the database's own records counts them.
    const char *words = conversion_words(situation);
    // A count of 1 gives "would convert 1 record", 0 gives "would convert 0 records". A rebuild
    // has a count in the plan too, but is worded without it.
    if (conversion_steps_of(situation).from == old_bytes::database)
        std::snprintf(out, size, "%s %llu record%s", words, plan.records,
                      plan.records == 1 ? "" : "s");
    else
        std::snprintf(out, size, "%s", words);
}
