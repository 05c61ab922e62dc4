#include "revert.h"

#include <cerrno>
#include <unistd.h>

#include "replace.h"

namespace {

// What the revert's exchange tells, and its way back.
constexpr rename_words REVERT_WORDS = {desc_message::cannot_put_backup_back,
                                       desc_message::cannot_put_text_back, desc_message::text_kept,
                                       desc_message::changed};

// One database on its way back. A step returns whether it succeeded; the
// one that fails tells the plan's result, and the undo lists of every
// database take back what the revert changed, each only where the names
// still hold what it put there.
struct reversion : plan_action {
    revert_step step = revert_step::nothing;
    seen_file text;     // the text under the backup name, once the backup is back
    seen_file old_file; // the backup, once back under the database's name
};

bool changes(const reversion &r)
{
    return r.step == revert_step::put_back || r.step == revert_step::finish;
}

// A second name of the database, or a copy of its bytes, under the backup
// name: it goes where the database still holds them.
bool remove_second_backup(reversion &r, sameness kept, desc_message fails)
{
    const desc_names &names = names_of(r);
    return remove_as_seen(
        steps_at(r), {&names.backup,
                      r.backup,
                      sameness::unwritten,
                      {&names.database, r.database, kept},
                      {fails, desc_message::bytes_nowhere_else, desc_message::other_file_kept}});
}

// A copy of the database under the backup name beside a temporary text, or
// the start of one, is what a conversion killed where links are refused
// left: it holds nothing the database does not.
bool holds_a_killed_runs_copy(const desc_examination &examination)
{
    return examination.temp().present &&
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
            remove_second_backup(r, sameness::same_file, desc_message::cannot_remove_backup)) &&
           (!holds_a_killed_runs_copy(examination) ||
            remove_second_backup(r, sameness::unwritten, desc_message::cannot_remove_copy));
}

// The backup goes back under the database's name, exchanged with the text,
// which keeps a name of its own, the backup's, until every database is
// reverted. Where another program's file took the database's name, the
// text stays under the backup's, and that is said.
bool put_backup_back(reversion &r)
{
    const desc_names &names = names_of(r);
    renamed done;
    bool back = rename_as_seen(
        steps_at(r), {&names.backup, r.backup, &names.database, r.database, REVERT_WORDS}, done);
    r.text = done.came_out;
    if (back) {
        r.old_file = r.database = done.went_in;
        return true;
    }
    if (r.text.present &&
        look_at(steps_at(r), names.backup, r.text, sameness::same_file) == answer::yes)
        fail_at(r, names.backup, desc_message::text_kept);
    r.text = {};
    return false;
}

// A killed revert put the old file back and left the text under the backup
// name; its way back is the one that revert's exchange had.
bool take_over_the_rename(reversion &r)
{
    const desc_names &names = names_of(r);
    r.text = r.backup;
    r.old_file = r.database;
    return r.undo.add_rename_back({&names.database, r.database, &names.backup, r.backup,
                                   backward(REVERT_WORDS), sameness::unwritten});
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

// A revert that cannot do every database does none; the others, where
// nothing else is told of them, say why.
void hold_back(reversion *reversions, size_t count, const bool *failed)
{
    for (size_t i = 0; i < count; ++i)
        if (changes(reversions[i]) && !failed[i])
            fail_at(reversions[i], names_of(reversions[i]).database, desc_message::held_back);
}

// Takes back every database's steps, the last database first. Where a name
// holds another program's file now, it is kept, `failed` marks it, and the
// message says where the database's bytes are that are not where a failed
// revert leaves them: the text under the backup name, or the old file under
// the database's.
void undo_reverts(reversion *reversions, size_t count, bool *failed)
{
    for (size_t i = count; i-- > 0;) {
        reversion &r = reversions[i];
        if (r.undo.replay())
            continue;
        failed[i] = true;
        const desc_names &names = names_of(r);
        const step_place at = steps_at(r);
        if (r.text.present && look_at(at, names.backup, r.text, sameness::same_file) == answer::yes)
            fail_at(r, names.backup, desc_message::text_kept);
        if (r.old_file.present &&
            look_at(at, names.database, r.old_file, sameness::same_file) == answer::yes)
            fail_at(r, names.database, desc_message::old_records_kept);
    }
}

// Once every old file is back and durable, the texts go, each only where
// it is still the text verified and the old file it came from still has
// the database's name. A text written to meanwhile stays, and says so.
bool remove_text(reversion &r)
{
    const desc_names &names = names_of(r);
    return !r.text.present ||
           remove_as_seen(steps_at(r), {&names.backup,
                                        r.text,
                                        sameness::unchanged,
                                        {&names.database, r.database, sameness::same_file},
                                        {desc_message::cannot_remove_text, desc_message::text_kept,
                                         desc_message::text_changed_in_revert}});
}

using reversion_list = reversion[DESC_FILES_MAX];

} // namespace

bool revert_desc_files(desc_plan *const *plans, size_t count, bool all_planned)
{
    reversion_list reversions;
    bool failed[DESC_FILES_MAX] = {};
    for (size_t i = 0; i < count; ++i) {
        begin_action(reversions[i], *plans[i]);
        reversions[i].step = row_of(plans[i]->examination.situation).revert;
    }
    if (!all_planned) {
        hold_back(reversions, count, failed);
        return false;
    }
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        reversion &r = reversions[i];
        if (!remove_what_a_conversion_left(r) || !take_step(r)) {
            failed[i] = true;
            undo_reverts(reversions, count, failed);
            hold_back(reversions, count, failed);
            return false;
        }
        changed = changed || changes(r);
    }
    if (!changed)
        return true;
    // An old file back in place stays there, flushed or not; its text goes.
    bool all = true;
    if (::fsync(plans[0]->directory) != 0) {
        int error = errno;
        for (size_t i = 0; i < count; ++i)
            if (changes(reversions[i]))
                all = fail_at(reversions[i], names_of(reversions[i]).database,
                              desc_message::reverted_not_flushed, error);
    }
    for (size_t i = 0; i < count; ++i)
        all = remove_text(reversions[i]) && all;
    return all;
}
