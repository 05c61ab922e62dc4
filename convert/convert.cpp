#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "attributes.h"
#include "messages.h"
#include "pass.h"
#include "replace.h"

namespace {

// One database on its way from the old file to the text. A step returns
// whether it succeeded; the one that fails tells the plan's result, and the
// undo list takes back every name the conversion changed.
struct conversion {
    explicit conversion(desc_plan &p) : plan(p), undo(p.directory) {}
    desc_plan &plan;
    conversion_steps steps = conversion_steps_of(plan.examination.situation);
    fd_holder temp, copy;
    const desc_name *copy_name = nullptr; // where the backup copy is written, if one is
    seen_file database{plan.examination.has_database, plan.examination.database_status};
    seen_file backup{plan.examination.has_backup, plan.examination.backup_status};
    left_behind old_file = left_behind::nothing; // the old file under the temporary name
    undo_list undo;
};

// Removing the temporary file and the backup it made or the copy it wrote,
// and taking the text's rename back: one exchange, or where the file system
// refuses that, a rename back and the old bytes written back.
constexpr int CONVERSION_UNDO_STEPS = 4;
static_assert(CONVERSION_UNDO_STEPS <= DESC_UNDO_STEPS_MAX, "a conversion's undo fits the list");

const desc_names &names_of(const conversion &c)
{
    return c.plan.names;
}

// The failure a step stops at: told in the result, and false for the step
// to return.
bool stop_at(conversion &c, const desc_name &file, const char *what, int error)
{
    add_failure(c.plan.result, file.message_path, what, error);
    return false;
}

const seen_file &source_seen(const conversion &c)
{
    return c.steps.from == old_bytes::backup ? c.backup : c.database;
}

bool remove_leftover(conversion &c, bool left, const desc_name &file, const char *what)
{
    return !left || ::unlinkat(c.plan.directory, file.name, 0) == 0 ||
           stop_at(c, file, what, errno);
}

// Leftovers of a killed run go first; the examination has looked, so nothing
// is written where there is nothing.
bool remove_leftovers(conversion &c)
{
    const desc_examination &examination = c.plan.examination;
    return remove_leftover(c, examination.temp_left, names_of(c).temp,
                           desc_message::cannot_remove_leftover_temp) &&
           remove_leftover(c, examination.copy_left, names_of(c).copy,
                           desc_message::cannot_remove_leftover_copy);
}

// A new file that will hold old bytes takes none of the attributes the
// directory gives new files, such as a default ACL's readers, before a byte
// is in it: it gets the old file's own later.
bool make_bare(conversion &c, const fd_holder &fd, const desc_name &file)
{
    return clear_attributes(fd.get()) ||
           stop_at(c, file, desc_message::cannot_clear_attributes, errno);
}

// Creates a file of this run that nothing else may have, and adds its
// removal to the undo list.
bool create_new(conversion &c, fd_holder &fd, const desc_name &file, mode_t mode, const char *what,
                const char *undo_what)
{
    fd.reset(::openat(c.plan.directory, file.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.is_open())
        return stop_at(c, file, what, errno);
    c.undo.add({undo_kind::remove, &file, nullptr, -1, undo_what, &c.plan.result});
    return true;
}

// A text of private records is private from the start; an empty one made
// from nothing takes the umask.
bool create_temp(conversion &c)
{
    const desc_name &temp = names_of(c).temp;
    bool holds_old_bytes = c.steps.from != old_bytes::none;
    return create_new(c, c.temp, temp, holds_old_bytes ? 0600 : 0666,
                      desc_message::cannot_create_temp, desc_message::cannot_remove_temp) &&
           (!holds_old_bytes || make_bare(c, c.temp, temp));
}

// The old file's inode is now also the backup: its change time moved with
// the link, and that is the state the later looks compare with. A file
// system may have given the name a new inode for the link (an overlay copies
// the file up): the name's file is then the database, where its bytes are
// the old file's.
bool note_own_link(conversion &c)
{
    const desc_name &database = names_of(c).database;
    struct stat now;
    if (::fstatat(c.plan.directory, database.name, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return stop_at(c, database, desc_message::cannot_examine, errno);
    bool same = false;
    fd_holder now_fd;
    if (!is_same_file(c.database.status, now))
        now_fd.reset(::openat(c.plan.directory, database.name,
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!is_seen_file(c.database.status, c.plan.examination.database.get(), now, now_fd.get(),
                      same))
        return stop_at(c, database, desc_message::cannot_read, errno);
    if (!same)
        return stop_at(c, database, desc_message::changed, 0);
    c.database.status = now;
    c.backup = {true, now};
    return true;
}

// Gives the old bytes the backup name without ever replacing a file there: a
// hard link, or where links are refused, a new file that the pass fills.
bool make_backup(conversion &c)
{
    const desc_names &names = names_of(c);
    int directory = c.plan.directory;
    if (::linkat(directory, names.database.name, directory, names.backup.name, 0) == 0) {
        c.undo.add({undo_kind::remove, &names.backup, nullptr, -1,
                    desc_message::cannot_remove_backup, &c.plan.result});
        return note_own_link(c);
    }
    int error = errno;
    if (error == EEXIST)
        return stop_at(c, names.backup, desc_message::backup_taken, 0);
    if (error == EXDEV)
        return stop_at(c, names.database, desc_message::mount_point, 0);
    if (!link_refused(error))
        return stop_at(c, names.backup, desc_message::cannot_make_backup, error);
    c.copy_name = &names.backup;
    return create_new(c, c.copy, names.backup, 0600, desc_message::cannot_make_backup,
                      desc_message::cannot_remove_backup) &&
           make_bare(c, c.copy, names.backup);
}

// The text a revert killed before its end left under the backup name is the
// old file's conversion, as the examination found: it goes, and the backup
// is made anew.
bool remove_text_under_backup(conversion &c)
{
    const desc_name &backup = names_of(c).backup;
    if (::unlinkat(c.plan.directory, backup.name, 0) != 0)
        return stop_at(c, backup, desc_message::cannot_remove_text, errno);
    c.backup = {};
    return true;
}

// The backup step of the situation's row.
bool give_backup_name(conversion &c)
{
    switch (c.steps.backup) {
    case backup_plan::none:
        return true;
    case backup_plan::make:
        return make_backup(c);
    case backup_plan::make_for_text:
        return remove_text_under_backup(c) && make_backup(c);
    case backup_plan::remake:
        c.copy_name = &names_of(c).copy;
        return create_new(c, c.copy, names_of(c).copy, 0600, desc_message::cannot_create_copy,
                          desc_message::cannot_remove_copy) &&
               make_bare(c, c.copy, names_of(c).copy);
    }
    return false;
}

// A copied backup is the old file in all but its inode: its owner, mode,
// attributes and times.
bool finish_copy(conversion &c)
{
    if (!c.copy.is_open())
        return true;
    const desc_name &name = *c.copy_name;
    const struct stat &old = c.database.status;
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    if (!give_owner_and_mode(c.copy.get(), old))
        return stop_at(c, name, desc_message::cannot_give_backup, errno);
    if (!copy_attributes(c.plan.examination.database.get(), c.copy.get()))
        return stop_at(c, name, desc_message::cannot_give_backup_attributes, errno);
    if (::futimens(c.copy.get(), times) != 0)
        return stop_at(c, name, desc_message::cannot_give_backup, errno);
    // A copy under the backup name is the backup from now on; one written
    // beside an unfinished copy becomes it only by the rename.
    if (&name != &names_of(c).backup)
        return true;
    c.backup.present = true;
    if (::fstat(c.copy.get(), &c.backup.status) != 0)
        return stop_at(c, name, desc_message::cannot_examine, errno);
    return true;
}

// The text is the old file's own: its owner, mode and attributes. The owner
// goes before the attributes, as changing it drops a file capability.
bool finish_text(conversion &c)
{
    if (c.steps.from == old_bytes::none)
        return true;
    if (!give_owner_and_mode(c.temp.get(), source_seen(c).status))
        return stop_at(c, names_of(c).database, desc_message::cannot_give_text, errno);
    if (!copy_attributes(source_of(c.plan).fd, c.temp.get()))
        return stop_at(c, names_of(c).database, desc_message::cannot_give_text_attributes, errno);
    return true;
}

// Writes the text (and the backup copy).
bool write_text(conversion &c)
{
    pass_file source = source_of(c.plan);
    pass_targets to = {{c.temp.get(), &names_of(c).temp}, {c.copy.get(), c.copy_name}, {}};
    off_t text_size = 0;
    return source.fd < 0 || convert_all_records(source, to, text_size, c.plan.result);
}

// Everything a conversion does before the shared flushes.
bool prepare(conversion &c)
{
    return remove_leftovers(c) && create_temp(c) && give_backup_name(c) && write_text(c) &&
           finish_copy(c) && finish_text(c);
}

// Flushes a written file to disk and closes it, where a delayed write error
// shows, before anything depends on it.
bool make_durable(conversion &c, fd_holder &file, const desc_name &name)
{
    if (::fsync(file.get()) != 0)
        return stop_at(c, name, desc_message::cannot_flush, errno);
    if (!close_written(file))
        return stop_at(c, name, desc_message::cannot_close, errno);
    return true;
}

// A remade copy takes the unfinished one's name once it is durable, and
// stays even where the run fails later: it holds every byte the unfinished
// one did, and more.
bool replace_unfinished_copy(conversion &c)
{
    const desc_names &names = names_of(c);
    int directory = c.plan.directory;
    // What it replaces is this program's own unfinished copy, as examined.
    bool same = false;
    if (!still_as_seen(directory, names.backup, c.backup, c.plan.examination.backup.get(), same,
                       c.plan.result))
        return false;
    if (!same)
        return stop_at(c, names.database, desc_message::changed, 0);
    if (::renameat(directory, names.copy.name, directory, names.backup.name) != 0)
        return stop_at(c, names.backup, desc_message::cannot_replace_unfinished, errno);
    c.undo.keep_last();
    if (::fstatat(directory, names.backup.name, &c.backup.status, AT_SYMLINK_NOFOLLOW) != 0)
        return stop_at(c, names.backup, desc_message::cannot_examine, errno);
    return true;
}

// The copy, then the text, durable before anything depends on them. Taken
// for every database after all are written, so that one file system commit
// can take them all.
bool make_written_durable(conversion &c)
{
    if (c.copy.is_open() && !make_durable(c, c.copy, *c.copy_name))
        return false;
    if (c.steps.backup == backup_plan::remake && !replace_unfinished_copy(c))
        return false;
    if (c.steps.from != old_bytes::none)
        return make_durable(c, c.temp, names_of(c).temp);
    // An empty database made from nothing has no data to flush, only its
    // inode, which the directory's flush before the renames commits with the
    // rest of the journal on ext4 and XFS: the power cuts prove it.
    return close_written(c.temp) || stop_at(c, names_of(c).temp, desc_message::cannot_close, errno);
}

// A backup the text was made from, or that stands beside it, must still be
// what the run saw once the text is in place. Where it is the old file's own
// inode, the replace has looked at it.
bool backup_still_as_seen(conversion &c)
{
    if (!c.backup.present || is_same_file(c.backup.status, c.database.status))
        return true;
    bool same = false;
    if (!still_as_seen(c.plan.directory, names_of(c).backup, c.backup,
                       c.plan.examination.backup.get(), same, c.plan.result))
        return false;
    return same || stop_at(c, names_of(c).database, desc_message::changed, 0);
}

// The text takes the database's name, where the database is still the file
// the run saw.
bool put_text_in_place(conversion &c)
{
    const desc_names &names = names_of(c);
    return replace_if_as_seen(c.plan.directory, names.temp, names.database, names.copy, c.database,
                              c.plan.examination.database.get(), desc_message::cannot_replace,
                              desc_message::cannot_put_back_old, c.old_file, c.undo,
                              c.plan.result) &&
           backup_still_as_seen(c);
}

// The old file under the temporary name has the backup's bytes; once every
// rename is durable it has no use.
bool remove_old_file(conversion &c)
{
    return c.old_file == left_behind::nothing ||
           ::unlinkat(c.plan.directory, names_of(c).temp.name, 0) == 0 ||
           stop_at(c, names_of(c).temp, desc_message::cannot_remove_temp, errno);
}

bool failed(const conversion &c)
{
    return c.plan.result.failures != 0;
}

void take_back(conversion &c)
{
    c.undo.replay();
    c.old_file = left_behind::nothing;
}

using conversion_list = std::optional<conversion>[DESC_FILES_MAX];

// The conversions still on their way.
size_t under_way(conversion_list &conversions, conversion **out)
{
    size_t count = 0;
    for (std::optional<conversion> &c : conversions)
        if (c && !failed(*c))
            out[count++] = &*c;
    return count;
}

// The directory flushes are shared: one makes the new names durable before
// any rename, one after the renames makes those durable. Where one fails,
// each conversion still on its way fails with `what`, and is taken back
// where `undo` says so.
bool flush_directory(conversion **conversions, size_t count, const char *what, bool undo)
{
    if (count == 0 || ::fsync(conversions[0]->plan.directory) == 0)
        return true;
    int error = errno;
    for (size_t i = 0; i < count; ++i) {
        conversion &c = *conversions[i];
        if (!failed(c)) {
            stop_at(c, names_of(c).database, what, error);
            if (undo)
                take_back(c);
        }
    }
    return false;
}

} // namespace

conversion_steps conversion_steps_of(desc_situation situation)
{
    switch (situation) {
    case desc_situation::old_without_backup:
        return {true, false, old_bytes::database, backup_plan::make};
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
        return {true, false, old_bytes::database, backup_plan::none};
    case desc_situation::interrupted_copy:
        return {true, false, old_bytes::database, backup_plan::remake};
    case desc_situation::rebuild_from_backup:
        return {true, false, old_bytes::backup, backup_plan::none};
    case desc_situation::nothing_there:
        return {true, false, old_bytes::none, backup_plan::none};
    case desc_situation::revert_interrupted:
        return {true, false, old_bytes::database, backup_plan::make_for_text};
    case desc_situation::backup_in_the_way:
        return {false, true, old_bytes::none, backup_plan::none};
    case desc_situation::text_without_backup:
    case desc_situation::text_with_backup:
    case desc_situation::not_convertible:
        break;
    }
    return {false, false, old_bytes::none, backup_plan::none};
}

desc_plan plan_desc_file(const work_directory &directory, const char *file_name,
                         const char *message_path, bool presume_text)
{
    desc_plan plan;
    plan.directory = directory.fd.get();
    if (!build_names(plan.names, file_name, message_path)) {
        add_failure(plan.result, message_path, desc_message::path_too_long, ENAMETOOLONG);
        return plan;
    }
    plan.examination = examine_desc_file(plan.directory, plan.names, presume_text, plan.result);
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

namespace {

bool removes_leftover_beside_text(const desc_plan &plan)
{
    return plan.examination.situation == desc_situation::text_with_backup &&
           plan.examination.temp_left;
}

} // namespace

void convert_desc_files(desc_plan *plans, size_t count)
{
    conversion_list conversions;
    for (size_t i = 0; i < count; ++i) {
        desc_plan &plan = plans[i];
        conversion &c = conversions[i].emplace(plan);
        if (c.steps.backup_taken)
            add_failure(plan.result, plan.names.backup.message_path, desc_message::backup_taken, 0);
        // A text beside its backup needs nothing, but the old file that a
        // run killed after its rename left under the temporary name goes.
        if (removes_leftover_beside_text(plan))
            remove_leftovers(c);
        if (!c.steps.converts) {
            conversions[i].reset();
            continue;
        }
        if (!prepare(c))
            take_back(c);
    }
    conversion *going[DESC_FILES_MAX];
    size_t count_going = under_way(conversions, going);
    for (size_t i = 0; i < count_going; ++i)
        if (!make_written_durable(*going[i]))
            take_back(*going[i]);
    count_going = under_way(conversions, going);
    if (!flush_directory(going, count_going, desc_message::cannot_flush_work, true))
        return;
    for (size_t i = 0; i < count_going; ++i)
        if (!put_text_in_place(*going[i]))
            take_back(*going[i]);
    count_going = under_way(conversions, going);
    // A text in place stays there, flushed or not, and the old file under
    // the temporary name has its bytes under the backup name.
    flush_directory(going, count_going, desc_message::converted_not_flushed, false);
    for (size_t i = 0; i < count_going; ++i)
        remove_old_file(*going[i]);
}
