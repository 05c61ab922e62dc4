#include "revert.h"

#include <cerrno>
#include <unistd.h>

#include "foresee.h"
#include "messages.h"
#include "pass.h"
#include "replace.h"

namespace {

// Each database takes one step back, the backup's rename or exchange; a
// plain rename takes two, its own and writing the text back.
constexpr int REVERT_UNDO_STEPS = 2 * DESC_FILES_MAX;
static_assert(REVERT_UNDO_STEPS <= DESC_UNDO_STEPS_MAX, "a revert's undo fits the list");

// Of a text that is not the backup's conversion, what changed: a backup
// written after the text was, or else the text.
const char *what_changed(const desc_examination &examination)
{
    if (examination.database_status.st_size == 0)
        return desc_message::empty_not_reverted;
    const struct timespec &text = examination.database_status.st_mtim;
    const struct timespec &backup = examination.backup_status.st_mtim;
    bool backup_newer = backup.tv_sec > text.tv_sec ||
                        (backup.tv_sec == text.tv_sec && backup.tv_nsec > text.tv_nsec);
    return backup_newer ? desc_message::backup_changed : desc_message::text_changed;
}

// A database taken for text by its start is read whole before the revert
// says anything of it as a text: it may hold old records further on. True
// where it is a text.
bool is_text_read_whole(desc_plan &plan)
{
    if (!plan.examination.text_presumed)
        return true;
    plan.examination = examine_desc_file(plan.directory, plan.names, false, plan.result);
    plan.result.situation = plan.examination.situation;
    return plan.examination.situation == desc_situation::text_with_backup ||
           plan.examination.situation == desc_situation::text_without_backup;
}

// Whether the database may take its backup back: the text, where there is
// one, is exactly what converting the backup gives.
bool verify(desc_plan &plan)
{
    desc_examination &examination = plan.examination;
    const desc_names &names = plan.names;
    if (!examination.backup.is_open()) {
        examination.backup = open_regular(plan.directory, names.backup, examination.backup_status,
                                          nullptr, plan.result);
        if (!examination.backup.is_open())
            return false;
    }
    if (!examination.has_database)
        return true;
    pass_outcome outcome;
    if (!convert_records({examination.backup.get(), &names.backup, &examination.backup_status},
                         {{}, {}, {examination.database.get(), &names.database}}, outcome,
                         plan.result))
        return false;
    if (outcome.text_matches && outcome.text_size == examination.database_status.st_size)
        return true; // and so holds no NUL: a text, as presumed
    if (is_text_read_whole(plan))
        add_failure(plan.result, names.database.message_path, what_changed(plan.examination), 0);
    return false;
}

// The first step, for each plan: whether its step can be taken; false where
// any one cannot.
bool verify_all(desc_plan *plans, size_t count)
{
    bool all = true;
    for (size_t i = 0; i < count; ++i) {
        desc_plan &plan = plans[i];
        switch (revert_step_of(plan.examination.situation)) {
        case revert_step::restore:
            verify(plan);
            break;
        case revert_step::no_backup:
            if (is_text_read_whole(plan))
                add_failure(plan.result, plan.names.database.message_path, desc_message::no_backup,
                            0);
            break;
        case revert_step::finish:
        case revert_step::nothing:
        case revert_step::impossible:
            break;
        }
        all = all && plan.result.failures == 0;
    }
    return all;
}

bool changes(const desc_plan &plan)
{
    revert_step step = revert_step_of(plan.examination.situation);
    return step == revert_step::restore || step == revert_step::finish;
}

// A revert that cannot do every database does none; the others say why.
void hold_back(desc_plan *plans, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (changes(plans[i]) && plans[i].result.failures == 0)
            add_failure(plans[i].result, plans[i].names.database.message_path,
                        desc_message::held_back, 0);
}

// The failure a step stops at: told in the result, and false for the step
// to return.
bool stop_at(desc_plan &plan, const desc_name &file, const char *what, int error)
{
    add_failure(plan.result, file.message_path, what, error);
    return false;
}

// The backup goes back under the database's name, exchanged with the text,
// which keeps a name of its own until every database is reverted. Where the
// backup is no longer the file verified, nothing happens.
bool put_backup_back(desc_plan &plan, bool &text_under_backup, undo_list &undo)
{
    const desc_examination &examination = plan.examination;
    const desc_names &names = plan.names;
    int directory = plan.directory;
    if (examination.temp_left && ::unlinkat(directory, names.temp.name, 0) != 0)
        return stop_at(plan, names.temp, desc_message::cannot_remove_leftover_temp, errno);
    bool same = false;
    if (!still_as_seen(directory, names.backup, {true, examination.backup_status},
                       examination.backup.get(), same, plan.result))
        return false;
    if (!same)
        return stop_at(plan, names.database, desc_message::changed, 0);
    left_behind left = left_behind::nothing;
    if (!replace_if_as_seen(directory, names.backup, names.database, names.temp,
                            {examination.has_database, examination.database_status},
                            examination.database.get(), desc_message::cannot_put_backup_back,
                            desc_message::cannot_put_text_back, left, undo, plan.result))
        return false;
    text_under_backup = left == left_behind::replaced_file;
    return true;
}

// The step of each database; the first that fails stops them all.
bool take_steps(desc_plan *plans, size_t count, bool *text_under_backup, undo_list &undo)
{
    for (size_t i = 0; i < count; ++i) {
        desc_plan &plan = plans[i];
        text_under_backup[i] = false;
        switch (revert_step_of(plan.examination.situation)) {
        case revert_step::restore:
            if (!put_backup_back(plan, text_under_backup[i], undo))
                return false;
            break;
        case revert_step::finish:
            // Taken back like the exchange that a killed revert made.
            undo.add({undo_kind::exchange, &plan.names.database, &plan.names.backup, -1,
                      desc_message::cannot_put_text_back, &plan.result});
            text_under_backup[i] = true;
            break;
        case revert_step::nothing:
        case revert_step::no_backup:
        case revert_step::impossible:
            break;
        }
    }
    return true;
}

// Once every old file is back and durable, the texts go.
void remove_texts(desc_plan *plans, size_t count, const bool *text_under_backup)
{
    for (size_t i = 0; i < count; ++i) {
        desc_plan &plan = plans[i];
        if (text_under_backup[i] && ::unlinkat(plan.directory, plan.names.backup.name, 0) != 0)
            stop_at(plan, plan.names.backup, desc_message::cannot_remove_text, errno);
    }
}

} // namespace

revert_step revert_step_of(desc_situation situation)
{
    switch (situation) {
    case desc_situation::text_with_backup:
    case desc_situation::rebuild_from_backup:
        return revert_step::restore;
    case desc_situation::revert_interrupted:
        return revert_step::finish;
    case desc_situation::text_without_backup:
        return revert_step::no_backup;
    case desc_situation::old_without_backup:
    case desc_situation::nothing_there:
    case desc_situation::backup_in_the_way:
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
    case desc_situation::interrupted_copy:
        return revert_step::nothing;
    case desc_situation::not_convertible:
        break;
    }
    return revert_step::impossible;
}

void check_revert_desc_file(desc_plan &plan)
{
    if (verify_all(&plan, 1) && changes(plan))
        foresee_revert(plan.directory, plan.names, plan.examination, plan.result);
}

void revert_desc_files(desc_plan *plans, size_t count)
{
    if (!verify_all(plans, count)) {
        hold_back(plans, count);
        return;
    }
    if (count == 0)
        return;
    undo_list undo(plans[0].directory); // the one directory the plans share
    bool text_under_backup[DESC_FILES_MAX];
    if (!take_steps(plans, count, text_under_backup, undo)) {
        undo.replay();
        hold_back(plans, count);
        return;
    }
    if (undo.size() == 0)
        return;
    // An old file back in place stays there, flushed or not; its text goes.
    if (::fsync(plans[0].directory) != 0) {
        int error = errno;
        for (size_t i = 0; i < count; ++i)
            if (changes(plans[i]))
                stop_at(plans[i], plans[i].names.database, desc_message::reverted_not_flushed,
                        error);
    }
    remove_texts(plans, count, text_under_backup);
}
