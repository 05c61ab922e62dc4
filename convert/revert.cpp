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
void begin_revert(reversion &r, desc_plan &plan)
{
    begin_action(r, plan);
    r.step = revert_step_of(plan.examination.situation);
}

// A second name of the database, or a copy of its bytes, under the backup
// name: it goes where the database still holds them.
bool remove_second_backup(reversion &r, look kept, desc_message what)
{
    const desc_names &names = names_of(r);
    return remove_as_seen(work_fd(r),
                          {&names.backup,
                           r.backup,
                           look::unwritten,
                           {&names.database, r.database, kept},
                           &names.aside,
                           &names.backup,
                           what,
                           desc_message::bytes_nowhere_else,
                           desc_message::other_file_kept},
                          r.plan->result) == answer::yes;
}

// A copy of the database under the backup name beside a temporary text, or
// the start of one, is what a conversion killed where links are refused
// left: it holds nothing the database does not.
bool holds_a_killed_runs_copy(const desc_examination &examination)
{
    return examination.temp.present &&
           (examination.situation == desc_situation::interrupted_copy ||
            examination.situation == desc_situation::backup_copied_back);
}

// What a killed conversion left is the revert's to remove, before it looks
// at the files it acts on: the old file's link or a partial text under the
// temporary name, a backup copy being written, and under the backup name a
// second name of the database itself or a copy of it.
bool remove_what_a_conversion_left(reversion &r)
{
    const desc_examination &examination = r.plan->examination;
    bool second_name = examination.situation == desc_situation::interrupted;
    return remove_leftovers(r) &&
           (!second_name ||
            remove_second_backup(r, look::same_file, desc_message::cannot_remove_backup)) &&
           (!holds_a_killed_runs_copy(examination) ||
            remove_second_backup(r, look::unwritten, desc_message::cannot_remove_copy)) &&
           note_removed_link(r, r.database);
}

// The way back of the revert's rename, from where `done` left the names.
bool add_way_back(reversion &r, const renamed &done)
{
    const desc_names &names = names_of(r);
    return r.undo.add_rename_back({&names.backup, r.backup, &names.database, r.database,
                                   &names.temp, desc_message::cannot_put_backup_back},
                                  done, desc_message::cannot_put_text_back);
}

// The backup goes back under the database's name, exchanged with the text,
// which keeps a name of its own, the backup's, until every database is
// reverted. Where either name holds another file, nothing of it moves.
bool put_backup_back(reversion &r)
{
    const desc_names &names = names_of(r);
    renamed done;
    answer back = rename_as_seen(work_fd(r),
                                 {&names.backup, r.backup, &names.database, r.database, &names.temp,
                                  desc_message::cannot_put_backup_back},
                                 r.plan->result, done);
    if (needs_way_back(back, done) && !add_way_back(r, done))
        return false;
    // A plain rename's text has no name left, only its holder.
    if (done.came_out_as_seen || (done.acted && !done.came_out.present))
        r.text = done.came_out;
    switch (back) {
    case answer::yes:
        r.database = done.went_in;
        return true;
    case answer::no:
        fail_at(r, names.database, desc_message::changed);
        // Another program's file took the database's name: the text stays
        // under the backup's.
        if (done.came_out_as_seen && !done.went_in_as_meant)
            fail_at(r, names.backup, desc_message::text_kept);
        return false;
    case answer::failed:
        break;
    }
    return false;
}

// A killed revert put the old file back and left the text under the backup
// name; its way back is the one that revert's rename had.
bool take_over_the_rename(reversion &r)
{
    renamed done;
    done.went_in = r.database;
    done.came_out = r.backup;
    r.text = r.backup;
    return add_way_back(r, done);
}

bool take_step(reversion &r)
{
    switch (r.step) {
    case revert_step::put_back:
        return put_backup_back(r);
    case revert_step::finish:
        return take_over_the_rename(r);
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
void undo_reverts(reversion_list &reversions, size_t count)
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

// Once every old file is back and durable, the texts go, each only where
// it is still the text verified and the old file it came from still has
// the database's name. A text written to meanwhile stays, and says so,
// also where the write comes as it goes.
guarded_removal text_removal(const reversion &r)
{
    const desc_names &names = names_of(r);
    return {&names.backup,
            r.text,
            look::unchanged,
            {&names.database, r.database, look::same_file},
            &names.aside,
            &names.backup,
            desc_message::cannot_remove_text,
            desc_message::text_kept,
            desc_message::text_changed_in_revert};
}

bool remove_text(reversion &r)
{
    return !r.text.present ||
           remove_as_seen(work_fd(r), text_removal(r), r.plan->result) == answer::yes;
}

// A text another program wrote to while the later ones went gets its name
// back too, as does one a plain rename took the name of.
bool look_at_removed_text(reversion &r)
{
    return r.text.held < 0 || r.plan->result.failures != 0 ||
           look_after_removal(work_fd(r), text_removal(r), r.text.held, r.plan->result) ==
               answer::yes;
}

} // namespace

bool revert_desc_files(desc_plan *plans, size_t count)
{
    reversion_list reversions;
    bool verified = true;
    for (size_t i = 0; i < count; ++i) {
        begin_revert(reversions[i], plans[i]);
        verified = verified && plans[i].result.failures == 0;
    }
    if (!verified) {
        hold_back(reversions, count);
        return false;
    }
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        reversion &r = reversions[i];
        if (!remove_what_a_conversion_left(r) || !take_step(r)) {
            undo_reverts(reversions, count);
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
    for (size_t i = 0; i < count; ++i)
        all = look_at_removed_text(reversions[i]) && all;
    return all;
}
