// The way back: each backup renamed over its database, where the text is
// exactly what converting the backup gives, so that no edit is lost.

#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "messages.h"
#include "pass.h"
#include "signals.h"

namespace {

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
        return true;
    add_failure(plan.result, names.database.message_path, what_changed(examination), 0);
    return false;
}

// The verdict of the first step, for each plan; false where any fails.
bool verify_all(desc_plan *plans, size_t count, bool *restores)
{
    bool all = true;
    for (size_t i = 0; i < count; ++i) {
        desc_plan &plan = plans[i];
        restores[i] = false;
        switch (revert_step_of(plan.examination.situation)) {
        case revert_step::restore:
            restores[i] = verify(plan);
            break;
        case revert_step::no_backup:
            add_failure(plan.result, plan.names.database.message_path, desc_message::no_backup, 0);
            break;
        case revert_step::nothing:
        case revert_step::impossible:
            break;
        }
        all = all && plan.result.failures == 0;
    }
    return all;
}

bool still_as_examined(desc_plan &plan, const desc_name &file, bool was_present,
                       const struct stat &examined)
{
    bool same = false;
    if (!looks_as_seen(plan.directory, file.name, was_present, examined, same)) {
        add_failure(plan.result, file.message_path, desc_message::cannot_examine, errno);
        return false;
    }
    if (!same)
        add_failure(plan.result, plan.names.database.message_path, desc_message::changed, 0);
    return same;
}

// Renames the backup over the database, the last look just before; where
// no database was there, a rename that refuses to replace one made since.
bool put_backup_back(desc_plan &plan)
{
    const desc_examination &examination = plan.examination;
    const desc_names &names = plan.names;
    int directory = plan.directory;
    if (!still_as_examined(plan, names.database, examination.has_database,
                           examination.database_status) ||
        !still_as_examined(plan, names.backup, true, examination.backup_status))
        return false;
    if (!examination.has_database && ::renameat2(directory, names.backup.name, directory,
                                                 names.database.name, RENAME_NOREPLACE) == 0)
        return true;
    if (!examination.has_database && errno == EEXIST) {
        add_failure(plan.result, names.database.message_path, desc_message::changed, 0);
        return false;
    }
    if (::renameat(directory, names.backup.name, directory, names.database.name) == 0)
        return true;
    add_failure(plan.result, names.database.message_path, desc_message::cannot_put_backup_back,
                errno);
    return false;
}

// The look after the rename, through the text still held open: an edit made
// in the moment before is put back, and the old file under its backup name.
void look_again(desc_plan &plan)
{
    const desc_examination &examination = plan.examination;
    const desc_names &names = plan.names;
    struct stat now;
    if (!examination.database.is_open())
        return;
    if (::fstat(examination.database.get(), &now) != 0) {
        add_failure(plan.result, names.database.message_path, desc_message::cannot_examine, errno);
        return;
    }
    if (is_unwritten(examination.database_status, now))
        return;
    add_failure(plan.result, names.database.message_path, desc_message::changed, 0);
    if (::renameat(plan.directory, names.database.name, plan.directory, names.backup.name) != 0 ||
        !write_back(plan, examination.database.get()))
        add_failure(plan.result, names.database.message_path, desc_message::cannot_put_text_back,
                    errno);
}

// A database already reverted, when another cannot be: converted again. Its
// text was verified to be the backup's conversion, so no byte is lost.
void convert_again(desc_plan &plan)
{
    desc_plan again;
    again.directory = plan.directory;
    again.names = plan.names;
    again.examination = examine_desc_file(plan.directory, plan.names, again.result);
    if (again.result.failures == 0)
        convert_desc_files(&again, 1);
    for (int i = 0; i < again.result.failures; ++i) {
        const desc_failure &failure = again.result.failure[i];
        add_failure(plan.result, failure.path, failure.what, failure.error, failure.record);
    }
}

// A revert that cannot do every database does none; the others say why.
void hold_back(desc_plan *plans, size_t count, const bool *restores)
{
    for (size_t i = 0; i < count; ++i)
        if (restores[i] && plans[i].result.failures == 0)
            add_failure(plans[i].result, plans[i].names.database.message_path,
                        desc_message::held_back, 0);
}

} // namespace

revert_step revert_step_of(desc_situation situation)
{
    switch (situation) {
    case desc_situation::text_with_backup:
    case desc_situation::rebuild_from_backup:
        return revert_step::restore;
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
    bool restores = false;
    verify_all(&plan, 1, &restores);
}

void revert_desc_files(desc_plan *plans, size_t count)
{
    bool restores[DESC_FILES_MAX];
    if (!verify_all(plans, count, restores)) {
        hold_back(plans, count, restores);
        return;
    }
    termination_held termination;
    if (!termination.held()) {
        for (size_t i = 0; i < count; ++i)
            add_failure(plans[i].result, plans[i].names.database.message_path,
                        desc_message::cannot_hold_signals, termination.error());
        return;
    }
    size_t done = 0;
    while (done < count && (!restores[done] || put_backup_back(plans[done])))
        ++done;
    if (done < count) {
        for (size_t i = 0; i < done; ++i)
            if (restores[i])
                convert_again(plans[i]);
        hold_back(plans, count, restores);
        return;
    }
    int directory = -1; // the one the plans share
    for (size_t i = 0; i < count; ++i) {
        if (restores[i]) {
            look_again(plans[i]);
            directory = plans[i].directory;
        }
    }
    if (directory < 0 || ::fsync(directory) == 0)
        return;
    int error = errno;
    for (size_t i = 0; i < count; ++i)
        if (restores[i])
            add_failure(plans[i].result, plans[i].names.database.message_path,
                        desc_message::reverted_not_flushed, error);
}
