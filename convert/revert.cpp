#include "revert.h"

#include <cerrno>
#include <unistd.h>

#include "replace.h"

namespace {

// One database on its way back. A step returns whether it succeeded; the
// one that fails tells the plan's result, and the undo lists of every
// database take back what the revert changed, each only where the names
// still hold what it put there.
struct reversion : plan_action {
    revert_step step = revert_step::nothing;
    seen_file text; // the text under the backup name, once the backup is back
};

// Sets a revert of `plan` on its way, from what the plan examined.
void start(reversion &r, desc_plan &plan)
{
    start_action(r, plan);
    r.step = revert_step_of(plan.examination.situation);
}

bool remove_leftover(reversion &r, bool left, const desc_name &name, const seen_file &file,
                     look how, desc_message what)
{
    return !left || remove_as_seen(directory_of(r), name, file, how, what, r.plan->result);
}

// A file the revert holds may have lost a second name to the leftovers'
// removal, which moves its change time and nothing else.
bool note_removed_link(reversion &r, seen_file &file)
{
    struct stat now;
    if (!file.present || file.held < 0)
        return true;
    if (::fstat(file.held, &now) != 0)
        return fail_at(r, names_of(r).database, desc_message::cannot_examine, errno);
    if (!is_same_file(file.status, now) || !has_same_size_and_time(file.status, now))
        return fail_at(r, names_of(r).database, desc_message::changed);
    file.status = now;
    return true;
}

// The backup name that is only a second name of the database goes while
// the database still names the file.
bool remove_second_name(reversion &r)
{
    const desc_names &names = names_of(r);
    switch (look_at(directory_of(r), names.database, r.database, look::same_file, r.plan->result)) {
    case name_holds::that_file:
        return remove_as_seen(directory_of(r), names.backup, r.database, look::same_file,
                              desc_message::cannot_remove_backup, r.plan->result);
    case name_holds::another:
        return fail_at(r, names.database, desc_message::changed);
    case name_holds::unknown:
        break;
    }
    return false;
}

// A copy of the database under the backup name beside a temporary text, or
// the start of one, is what a conversion killed where links are refused
// left: it holds nothing the database does not.
bool holds_a_killed_runs_copy(const desc_examination &examination)
{
    return examination.temp_left && (examination.situation == desc_situation::interrupted_copy ||
                                     examination.situation == desc_situation::backup_copied_back);
}

// What a killed conversion left is the revert's to remove, before it looks
// at the files it acts on: the old file's link or a partial text under the
// temporary name, a backup copy being written, and under the backup name a
// second name of the database itself or a copy of it.
bool remove_leftovers(reversion &r)
{
    const desc_examination &examination = r.plan->examination;
    const desc_names &names = names_of(r);
    desc_situation situation = examination.situation;
    bool copy_under_backup = holds_a_killed_runs_copy(examination);
    return remove_leftover(r, examination.temp_left, names.temp, {true, examination.temp_status},
                           look::same_file, desc_message::cannot_remove_leftover_temp) &&
           remove_leftover(r, examination.copy_left, names.copy, {true, examination.copy_status},
                           look::same_file, desc_message::cannot_remove_leftover_copy) &&
           (situation != desc_situation::interrupted || remove_second_name(r)) &&
           remove_leftover(r, copy_under_backup, names.backup, r.backup, look::unwritten,
                           desc_message::cannot_remove_copy) &&
           note_removed_link(r, r.database) && note_removed_link(r, r.backup);
}

// The backup goes back under the database's name, exchanged with the text,
// which keeps a name of its own, the backup's, until every database is
// reverted. Where the backup is no longer the file verified, nothing happens.
bool put_backup_back(reversion &r)
{
    const desc_names &names = names_of(r);
    switch (look_at(directory_of(r), names.backup, r.backup, look::unchanged, r.plan->result)) {
    case name_holds::that_file:
        break;
    case name_holds::another:
        return fail_at(r, names.database, desc_message::changed);
    case name_holds::unknown:
        return false;
    }
    return replace_as_seen({&names.backup, r.backup, &names.database, r.database, &names.database,
                            &names.temp, desc_message::cannot_put_backup_back,
                            desc_message::cannot_put_text_back},
                           r.undo, r.text);
}

// A killed revert put the old file back and left the text under the backup
// name; it is taken back like the exchange that revert made.
bool take_over_the_exchange(reversion &r)
{
    const desc_names &names = names_of(r);
    r.text = r.backup;
    return r.undo.add({undo_kind::exchange_back,
                       {&names.database, r.database.status},
                       {&names.backup, r.backup.status},
                       -1,
                       desc_message::cannot_put_text_back});
}

bool take_step(reversion &r)
{
    switch (r.step) {
    case revert_step::put_back:
        return put_backup_back(r);
    case revert_step::finish:
        return take_over_the_exchange(r);
    case revert_step::nothing:
    case revert_step::refused:
        break;
    }
    return true;
}

bool changes(const reversion &r)
{
    return r.step == revert_step::put_back || r.step == revert_step::finish;
}

using reversion_list = reversion[DESC_FILES_MAX];

// A revert that cannot do every database does none; the others say why.
void hold_back(reversion_list &reversions, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        reversion &r = reversions[i];
        if (changes(r) && r.plan->result.failures == 0)
            fail_at(r, names_of(r).database, desc_message::held_back);
    }
}

// Takes back every database's steps, the last database first. Where a name
// holds another program's file now, it is kept, and the message says where
// the database's bytes are: the text under the backup name, or the old file
// under the database's.
void take_back(reversion_list &reversions, size_t count)
{
    for (size_t i = count; i-- > 0;) {
        reversion &r = reversions[i];
        const desc_name *left = r.undo.replay() ? nullptr : r.undo.left_alone();
        if (left == &names_of(r).database && r.text.present)
            fail_at(r, names_of(r).backup, desc_message::text_kept);
        else if (left == &names_of(r).backup)
            fail_at(r, names_of(r).database, desc_message::old_records_kept);
    }
    hold_back(reversions, count);
}

// Once every old file is back and durable, the texts go, each only where it
// is still the text verified: a text written to meanwhile stays, and says so.
bool remove_text(reversion &r)
{
    return !r.text.present || remove_as_seen(directory_of(r), names_of(r).backup, r.text,
                                             look::unchanged, desc_message::cannot_remove_text,
                                             r.plan->result, desc_message::text_changed_in_revert);
}

} // namespace

bool revert_desc_files(desc_plan *plans, size_t count)
{
    reversion_list reversions;
    bool verified = true;
    for (size_t i = 0; i < count; ++i) {
        start(reversions[i], plans[i]);
        verified = verified && plans[i].result.failures == 0;
    }
    if (!verified) {
        hold_back(reversions, count);
        return false;
    }
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        reversion &r = reversions[i];
        if (!remove_leftovers(r) || !take_step(r)) {
            take_back(reversions, count);
            return false;
        }
        changed = changed || changes(r);
    }
    if (!changed)
        return true;
    // An old file back in place stays there, flushed or not; its text goes.
    bool all = true;
    if (::fsync(plans[0].directory) != 0) {
        int error = errno;
        for (size_t i = 0; i < count; ++i)
            if (changes(reversions[i]))
                all = fail_at(reversions[i], plans[i].names.database,
                              desc_message::reverted_not_flushed, error);
    }
    for (size_t i = 0; i < count; ++i)
        all = remove_text(reversions[i]) && all;
    return all;
}
