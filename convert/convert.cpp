#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attributes.h"
#include "messages.h"
#include "pass.h"
#include "signals.h"

namespace {

// What a run did to the backup name, so that a failure can undo it.
enum class backup_made {
    none,
    linked, // the old file's own inode under the backup name
    copied, // a new file under the backup name
    remade, // a new file under the copy's name, renamed over an unfinished one
};

// A name of the work directory as this run last saw it.
struct seen_file {
    bool present = false;
    struct stat status {};
};

// One database on its way from the old file to the text.
struct conversion {
    desc_plan *plan = nullptr;
    conversion_steps steps{};
    fd_holder temp, copy;
    backup_made made = backup_made::none;
    seen_file database, backup;
    bool temp_made = false; // the temporary file is there, to remove on failure
    bool going = false;     // started and not failed
    bool replaced = false;  // the text has the database's name
};

// Undoing a conversion that failed before the rename: the backup it made,
// the copy it was writing and the temporary file.
constexpr int UNDO_STEPS = 3;
static_assert(UNDO_STEPS <= DESC_UNDO_STEPS_MAX, "every undo step has room for its failure");

desc_result &result_of(conversion &c)
{
    return c.plan->result;
}

const desc_names &names_of(const conversion &c)
{
    return c.plan->names;
}

void fail(conversion &c, const desc_name &file, const char *what, int error)
{
    add_failure(result_of(c), file.message_path, what, error);
    c.going = false;
}

void fail_changed(conversion &c)
{
    fail(c, names_of(c).database, desc_message::changed, 0);
}

pass_file source_of(const conversion &c)
{
    return source_of(*c.plan);
}

const seen_file &source_seen(const conversion &c)
{
    return c.steps.from == old_bytes::backup ? c.backup : c.database;
}

bool remove(conversion &c, const desc_name &file, const char *what)
{
    if (::unlinkat(c.plan->directory, file.name, 0) == 0)
        return true;
    fail(c, file, what, errno);
    return false;
}

// A new file that will hold old bytes takes none of the attributes the
// directory gives new files, such as a default ACL's readers, before a byte
// is in it: it gets the old file's own later.
void make_bare(conversion &c, const fd_holder &fd, const desc_name &file)
{
    if (fd.is_open() && !clear_attributes(fd.get()))
        fail(c, file, desc_message::cannot_clear_attributes, errno);
}

// Creates a file of this run that nothing else may have; private until it
// gets the old file's owner and mode.
fd_holder create_new(conversion &c, const desc_name &file, mode_t mode, const char *what)
{
    fd_holder fd(
        ::openat(c.plan->directory, file.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.is_open())
        fail(c, file, what, errno);
    return fd;
}

// The old file's inode is now also the backup: its change time moved with
// the link, and that is the state the later looks compare with.
void note_own_link(conversion &c)
{
    struct stat now;
    if (::fstat(c.plan->examination.database.get(), &now) != 0) {
        fail(c, names_of(c).database, desc_message::cannot_examine, errno);
    } else if (!is_unwritten(c.database.status, now)) {
        fail_changed(c);
    } else {
        c.database.status = now;
        c.backup = {true, now};
    }
}

// Gives the old bytes the backup name without ever replacing a file there: a
// hard link, or where links are refused, a new file that the pass fills.
void make_backup(conversion &c)
{
    const desc_names &names = names_of(c);
    int directory = c.plan->directory;
    if (::linkat(directory, names.database.name, directory, names.backup.name, 0) == 0) {
        c.made = backup_made::linked;
        note_own_link(c);
        return;
    }
    int error = errno;
    if (link_refused(error)) {
        c.copy.reset(
            ::openat(directory, names.backup.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (c.copy.is_open()) {
            c.made = backup_made::copied;
            make_bare(c, c.copy, names.backup);
            return;
        }
        error = errno;
    }
    fail(c, names.backup,
         error == EEXIST ? desc_message::backup_taken : desc_message::cannot_make_backup,
         error == EEXIST ? 0 : error);
}

// The backup step of the situation's row.
void give_backup_name(conversion &c)
{
    switch (c.steps.backup) {
    case backup_plan::keep:
        break;
    case backup_plan::make:
        make_backup(c);
        break;
    case backup_plan::remake:
        c.copy = create_new(c, names_of(c).copy, 0600, desc_message::cannot_create_copy);
        if (c.copy.is_open())
            c.made = backup_made::remade;
        make_bare(c, c.copy, names_of(c).copy);
        break;
    }
}

// Leftovers of a killed run go first; the examination has looked, so nothing
// is written where there is nothing. Then the temporary file, and beside
// it, a backup that is the start of the old file is known as a copy that
// this run did not finish. A text of private records is private from the
// start; an empty one made from nothing takes the umask.
void begin(conversion &c)
{
    const desc_names &names = names_of(c);
    const desc_examination &examination = c.plan->examination;
    c.going = true;
    if (examination.temp_left && !remove(c, names.temp, desc_message::cannot_remove_leftover_temp))
        return;
    if (examination.copy_left && !remove(c, names.copy, desc_message::cannot_remove_leftover_copy))
        return;
    c.temp = create_new(c, names.temp, c.steps.from != old_bytes::none ? 0600 : 0666,
                        desc_message::cannot_create_temp);
    c.temp_made = c.temp.is_open();
    if (c.steps.from != old_bytes::none)
        make_bare(c, c.temp, names.temp);
    if (c.going)
        give_backup_name(c);
}

// Flushes a written file to disk and closes it, where a delayed write error
// shows, before anything depends on it.
bool make_durable(conversion &c, fd_holder &file, const desc_name &name)
{
    if (::fsync(file.get()) != 0) {
        fail(c, name, desc_message::cannot_flush, errno);
        return false;
    }
    if (!close_written(file)) {
        fail(c, name, desc_message::cannot_close, errno);
        return false;
    }
    return true;
}

// The name the backup copy is written under.
const desc_name &copy_name(const conversion &c)
{
    return c.made == backup_made::remade ? names_of(c).copy : names_of(c).backup;
}

// A copied backup is the old file in all but its inode: its owner, mode,
// attributes and times.
void finish_copy(conversion &c)
{
    const desc_name &name = copy_name(c);
    const struct stat &old = c.database.status;
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    if (!give_owner_and_mode(c.copy.get(), old)) {
        fail(c, name, desc_message::cannot_give_backup, errno);
        return;
    }
    if (!copy_attributes(c.plan->examination.database.get(), c.copy.get())) {
        fail(c, name, desc_message::cannot_give_backup_attributes, errno);
        return;
    }
    if (::futimens(c.copy.get(), times) != 0) {
        fail(c, name, desc_message::cannot_give_backup, errno);
        return;
    }
    struct stat made;
    if (::fstat(c.copy.get(), &made) != 0) {
        fail(c, name, desc_message::cannot_examine, errno);
        return;
    }
    c.backup = {true, made};
}

// The text is the old file's own: its owner, mode and attributes. The owner
// goes before the attributes, as changing it drops a file capability.
void finish_text(conversion &c)
{
    if (c.steps.from == old_bytes::none)
        return;
    if (!give_owner_and_mode(c.temp.get(), source_seen(c).status)) {
        fail(c, names_of(c).database, desc_message::cannot_give_text, errno);
        return;
    }
    if (!copy_attributes(source_of(c).fd, c.temp.get()))
        fail(c, names_of(c).database, desc_message::cannot_give_text_attributes, errno);
}

// Writes the text (and the backup copy) and makes each the old file's own.
void write_text(conversion &c)
{
    pass_file source = source_of(c);
    pass_targets to = {{c.temp.get(), &names_of(c).temp}, {c.copy.get(), &copy_name(c)}, {}};
    off_t text_size = 0;
    if (source.fd >= 0 && !convert_all_records(source, to, text_size, result_of(c))) {
        c.going = false;
        return;
    }
    if (c.copy.is_open())
        finish_copy(c);
    if (c.going)
        finish_text(c);
}

// A remade copy takes the unfinished one's name once it is durable.
void replace_unfinished_copy(conversion &c)
{
    const desc_names &names = names_of(c);
    if (::renameat(c.plan->directory, names.copy.name, c.plan->directory, names.backup.name) != 0) {
        fail(c, names.backup, desc_message::cannot_replace_unfinished, errno);
        return;
    }
    // The rename moved the copy's change time.
    if (::fstatat(c.plan->directory, names.backup.name, &c.backup.status, AT_SYMLINK_NOFOLLOW) !=
        0) {
        fail(c, names.backup, desc_message::cannot_examine, errno);
        return;
    }
    // The whole copy stays even where the run fails later: it holds every
    // byte the unfinished one did, and more.
    c.made = backup_made::none;
}

// The copy, then the text, durable before anything depends on them. Taken
// for every database after all are written, so that one file system commit
// can take them all.
void make_written_durable(conversion &c)
{
    if (c.copy.is_open()) {
        if (!make_durable(c, c.copy, copy_name(c)))
            return;
        if (c.made == backup_made::remade)
            replace_unfinished_copy(c);
    }
    if (c.going)
        make_durable(c, c.temp, names_of(c).temp);
}

void undo(conversion &c)
{
    const desc_names &names = names_of(c);
    int directory = c.plan->directory;
    desc_result &result = result_of(c);
    if ((c.made == backup_made::linked || c.made == backup_made::copied) &&
        ::unlinkat(directory, names.backup.name, 0) != 0)
        add_failure(result, names.backup.message_path, desc_message::cannot_remove_backup, errno);
    if (c.made == backup_made::remade && ::unlinkat(directory, names.copy.name, 0) != 0)
        add_failure(result, names.copy.message_path, desc_message::cannot_remove_copy, errno);
    if (c.temp_made && ::unlinkat(directory, names.temp.name, 0) != 0)
        add_failure(result, names.temp.message_path, desc_message::cannot_remove_temp, errno);
    c.temp_made = false;
}

// Whether the name still is what this run last saw there.
bool still_seen(conversion &c, const desc_name &file, const seen_file &seen)
{
    bool same = false;
    if (!looks_as_seen(c.plan->directory, file.name, seen.present, seen.status, same)) {
        fail(c, file, desc_message::cannot_examine, errno);
        return false;
    }
    if (!same)
        fail_changed(c);
    return same;
}

// Renames the text over the database. Where no database was there, the
// rename refuses to replace one that another program made since; a file
// system without that flag has had the look just before.
bool move_text_into_place(conversion &c)
{
    const desc_names &names = names_of(c);
    int directory = c.plan->directory;
    if (!c.database.present) {
        if (::renameat2(directory, names.temp.name, directory, names.database.name,
                        RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST) {
            fail_changed(c);
            return false;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            fail(c, names.database, desc_message::cannot_replace, errno);
            return false;
        }
    }
    if (::renameat(directory, names.temp.name, directory, names.database.name) == 0)
        return true;
    fail(c, names.database, desc_message::cannot_replace, errno);
    return false;
}

// Another program wrote to the old file in the moment before the rename:
// the old file, with its bytes, becomes the database again.
void put_old_file_back(conversion &c)
{
    const desc_names &names = names_of(c);
    int directory = c.plan->directory;
    // The old file's own inode is under the backup name where this run linked
    // it there, or an interrupted run did.
    if (c.made == backup_made::linked ||
        c.plan->examination.situation == desc_situation::interrupted) {
        if (::renameat(directory, names.backup.name, directory, names.database.name) != 0)
            add_failure(result_of(c), names.database.message_path,
                        desc_message::cannot_put_back_linked, errno);
        return;
    }
    if (!write_back(*c.plan, c.plan->examination.database.get()))
        add_failure(result_of(c), names.database.message_path, desc_message::cannot_put_back_copied,
                    errno);
    else if (c.made == backup_made::copied && ::unlinkat(directory, names.backup.name, 0) != 0)
        add_failure(result_of(c), names.backup.message_path, desc_message::cannot_remove_backup,
                    errno);
}

// Whether a file the run holds open was written since the run last saw
// it; a file it does not hold, or cannot examine (which is told), was not.
bool written_since_seen(conversion &c, int fd, const seen_file &seen, const desc_name &file)
{
    struct stat now;
    if (fd < 0)
        return false;
    if (::fstat(fd, &now) != 0) {
        add_failure(result_of(c), file.message_path, desc_message::cannot_examine, errno);
        return false;
    }
    return !is_unwritten(seen.status, now);
}

// The looks after the rename, through the descriptors the run holds: what
// another program wrote in the moment before, to the database or to a backup
// the run kept, is put back.
void look_again(conversion &c)
{
    const desc_names &names = names_of(c);
    const desc_examination &examination = c.plan->examination;
    int kept_backup = c.steps.backup == backup_plan::keep ? examination.backup.get() : -1;
    bool database = written_since_seen(c, examination.database.get(), c.database, names.database);
    bool backup = written_since_seen(c, kept_backup, c.backup, names.backup);
    if (!database && !backup)
        return;
    fail_changed(c);
    if (c.steps.from == old_bytes::database) {
        put_old_file_back(c);
    } else if (database) {
        // Rebuilt from the backup beside an empty database that another
        // program has written since: its bytes are the database again.
        if (!write_back(*c.plan, examination.database.get()))
            add_failure(result_of(c), names.database.message_path,
                        desc_message::cannot_put_back_written, errno);
    } else if (::unlinkat(c.plan->directory, names.database.name, 0) != 0) {
        // Rebuilt from a backup that changed: without the text, a later run
        // rebuilds from what the backup holds now.
        add_failure(result_of(c), names.database.message_path, desc_message::cannot_remove_text,
                    errno);
    }
}

// Look last: every file the text was made from, or stands beside, is as the
// run saw it, and only then the rename.
void replace(conversion &c)
{
    const desc_names &names = names_of(c);
    if (!still_seen(c, names.database, c.database) || !still_seen(c, names.backup, c.backup) ||
        !move_text_into_place(c)) {
        undo(c);
        return;
    }
    c.temp_made = false;
    c.replaced = true;
    look_again(c);
}

// Each step is taken for every database before the next, so that one
// directory flush makes the backup names durable before any rename, and one
// after the renames makes those durable.
void flush_before_renames(conversion *conversions, size_t count, int directory)
{
    if (::fsync(directory) == 0)
        return;
    int error = errno;
    for (size_t i = 0; i < count; ++i) {
        conversion &c = conversions[i];
        if (c.going) {
            fail(c, names_of(c).database, desc_message::cannot_flush_work, error);
            undo(c);
        }
    }
}

void flush_after_renames(conversion *conversions, size_t count, int directory)
{
    if (::fsync(directory) == 0)
        return;
    int error = errno;
    for (size_t i = 0; i < count; ++i) {
        conversion &c = conversions[i];
        if (c.going && c.replaced)
            fail(c, names_of(c).database, desc_message::converted_not_flushed, error);
    }
}

} // namespace

conversion_steps conversion_steps_of(desc_situation situation)
{
    switch (situation) {
    case desc_situation::old_without_backup:
        return {true, false, old_bytes::database, backup_plan::make};
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
        return {true, false, old_bytes::database, backup_plan::keep};
    case desc_situation::interrupted_copy:
        return {true, false, old_bytes::database, backup_plan::remake};
    case desc_situation::rebuild_from_backup:
        return {true, false, old_bytes::backup, backup_plan::keep};
    case desc_situation::nothing_there:
        return {true, false, old_bytes::none, backup_plan::keep};
    case desc_situation::backup_in_the_way:
        return {false, true, old_bytes::none, backup_plan::keep};
    case desc_situation::text_without_backup:
    case desc_situation::text_with_backup:
    case desc_situation::not_convertible:
        break;
    }
    return {false, false, old_bytes::none, backup_plan::keep};
}

desc_plan plan_desc_file(const work_directory &directory, const char *file_name,
                         const char *message_path)
{
    desc_plan plan;
    plan.directory = directory.fd.get();
    if (!build_names(plan.names, file_name, message_path)) {
        add_failure(plan.result, message_path, desc_message::path_too_long, ENAMETOOLONG);
        return plan;
    }
    plan.examination = examine_desc_file(plan.directory, plan.names, plan.result);
    plan.result.situation = plan.examination.situation;
    pass_file source = source_of(plan);
    if (source.status != nullptr)
        plan.result.records = record_count((unsigned long long)source.status->st_size);
    return plan;
}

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

void convert_desc_files(desc_plan *plans, size_t count)
{
    termination_held termination;
    conversion conversions[DESC_FILES_MAX];
    bool any_replaced = false;
    int directory = -1; // the one the plans share
    for (size_t i = 0; i < count; ++i) {
        conversion &c = conversions[i];
        c.plan = &plans[i];
        const desc_examination &examination = plans[i].examination;
        c.steps = conversion_steps_of(examination.situation);
        c.database = {examination.has_database, examination.database_status};
        c.backup = {examination.has_backup, examination.backup_status};
        if (c.steps.backup_taken)
            add_failure(plans[i].result, plans[i].names.backup.message_path,
                        desc_message::backup_taken, 0);
        if (!c.steps.converts)
            continue;
        if (!termination.held()) {
            add_failure(plans[i].result, plans[i].names.database.message_path,
                        desc_message::cannot_hold_signals, termination.error());
            continue;
        }
        begin(c);
        if (c.going)
            write_text(c);
        if (!c.going && c.temp_made)
            undo(c);
    }
    for (size_t i = 0; i < count; ++i) {
        conversion &c = conversions[i];
        if (!c.going)
            continue;
        make_written_durable(c);
        if (!c.going)
            undo(c);
        else
            directory = plans[i].directory;
    }
    if (directory < 0)
        return;
    flush_before_renames(conversions, count, directory);
    for (size_t i = 0; i < count; ++i) {
        if (conversions[i].going)
            replace(conversions[i]);
        any_replaced = any_replaced || conversions[i].replaced;
    }
    if (any_replaced)
        flush_after_renames(conversions, count, directory);
}

bool write_back(const desc_plan &plan, int from)
{
    const desc_names &names = plan.names;
    fd_holder back(
        ::openat(plan.directory, names.temp.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat status;
    if (!back.is_open() || !clear_attributes(back.get()) || ::fstat(from, &status) != 0)
        return false;
    char piece[64 * 1024];
    for (off_t at = 0;; at += off_t(sizeof piece)) {
        ssize_t count = read_fully(from, piece, sizeof piece, at);
        if (count < 0 || !write_fully(back.get(), piece, size_t(count)))
            return false;
        if (size_t(count) < sizeof piece)
            break;
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    return give_owner_and_mode(back.get(), status) && copy_attributes(from, back.get()) &&
           ::futimens(back.get(), times) == 0 && ::fsync(back.get()) == 0 && close_written(back) &&
           ::renameat(plan.directory, names.temp.name, plan.directory, names.database.name) == 0;
}
