#include "convert.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attributes.h"
#include "moments.h"
#include "replace.h"

namespace {

// What the removal of a file the conversion made tells: its bytes are the
// old records where they are not the text.
removal_words made_file_words(desc_message fails)
{
    return {fails, desc_message::old_records_kept, desc_message::other_file_kept};
}

// One database on its way from the old file to the text. A step returns
// whether it succeeded; the one that fails tells the plan's result, and the
// undo list takes back every name the conversion changed, each only where
// it still holds what the conversion put there.
struct conversion : plan_action {
    conversion_steps steps{};
    bool failed = false; // a step failed
    fd_holder temp, copy;
    const desc_name *copy_name = nullptr; // where the backup copy is written, if one is
    // The files the run made, as created, and as written once durable.
    struct stat temp_made {};
    struct stat copy_made {};
    seen_file text, copy_written;
    seen_file old_file;       // what came out under the temporary name
    bool text_placed = false; // the text took the database's name
};

const seen_file &source_seen(const conversion &c)
{
    return c.steps.from == old_bytes::backup ? c.backup : c.database;
}

// A new file that will hold old bytes takes none of the attributes the
// directory gives new files, such as a default ACL's readers, before a byte
// is in it: it gets the old file's own later.
bool make_bare(conversion &c, const fd_holder &fd, const desc_name &file)
{
    return clear_attributes(fd.get()) ||
           fail_at(c, file, desc_message::cannot_clear_attributes, errno);
}

// Creates a file of this run that nothing else may have, and adds its
// removal to the undo list: by its inode, as it holds nothing but what the
// run writes, and for a copy of the old bytes, only where the database
// still holds them. Where the new file's status cannot be had, what the
// name holds stands for it, as no other file has had the name, and it goes
// at once.
bool create_new(conversion &c, fd_holder &fd, struct stat &made, const desc_name &file, mode_t mode,
                desc_message what, desc_message undo_what)
{
    fd.reset(::openat(c.plan->directory, file.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.is_open())
        return fail_at(c, file, what, errno);
    guarded_removal removal = {&file, {}, sameness::same_file, {}, made_file_words(undo_what)};
    if (&file != &names_of(c).temp)
        removal.kept_by = {&names_of(c).database, {}, sameness::same_file, true};
    if (::fstat(fd.get(), &made) == 0) {
        removal.file = {true, made, -1};
        return c.undo.add_removal(removal);
    }
    int error = errno;
    if (look_up(c.plan->directory, file.name, removal.file.status, removal.file.present))
        remove_as_seen(steps_at(c), removal);
    return fail_at(c, file, desc_message::cannot_examine, error);
}

// A text of private records is private from the start; an empty one made
// from nothing takes the umask.
bool create_temp(conversion &c)
{
    const desc_name &temp = names_of(c).temp;
    bool holds_old_bytes = c.steps.from != old_bytes::none;
    return create_new(c, c.temp, c.temp_made, temp, holds_old_bytes ? 0600 : 0666,
                      desc_message::cannot_create_temp, desc_message::cannot_remove_temp) &&
           (!holds_old_bytes || make_bare(c, c.temp, temp));
}

// The old file's inode is now also the backup, as `linked` saw it: its
// change time moved with the link, and that is the state the later looks
// compare with. A file system may have given the name a new inode for the
// link (an overlay copies the file up): the name's file is then the
// database, where its bytes are the old file's.
bool note_own_link(conversion &c, const seen_file &linked)
{
    const desc_names &names = names_of(c);
    seen_file now;
    switch (look_at(steps_at(c), names.database, c.database, sameness::unwritten, &now)) {
    case answer::yes:
        break;
    case answer::no:
        return fail_at(c, names.database, desc_message::changed);
    case answer::failed:
        return false;
    }
    c.database.status = now.status;
    c.backup = {true, now.status, c.database.held};
    // An overlay may give the two names of the copy it made inode numbers
    // of their own: the backup is then told by its bytes.
    return (linked.present && is_same_file(linked.status, now.status)) ||
           holds_as_seen(steps_at(c), names.backup, c.backup, sameness::same_file);
}

// Gives the old bytes the backup name without ever replacing a file there: a
// hard link of the file examined, or where links are refused, a new file
// that the pass fills. The link goes in an undo only where the database
// still holds those bytes: else it is the old records' last name.
bool make_backup(conversion &c)
{
    const desc_names &names = names_of(c);
    int directory = c.plan->directory;
    moment("link");
    if (link_held(c.database.held, directory, names.database.name, names.backup.name)) {
        // What the name holds is what goes where the run fails: a link made
        // by name may be of a file another program put there first.
        seen_file linked = c.database;
        struct stat status;
        bool present = false, looked = look_up(directory, names.backup.name, status, present);
        int error = errno;
        if (looked)
            linked = {present, status,
                      is_same_file(status, c.database.status) ? c.database.held : -1};
        if (!c.undo.add_removal({&names.backup,
                                 linked,
                                 sameness::same_file,
                                 {&names.database, linked, sameness::same_file, true},
                                 made_file_words(desc_message::cannot_remove_backup)}))
            return false;
        if (!looked)
            return fail_at(c, names.backup, desc_message::cannot_examine, error);
        return note_own_link(c, linked);
    }
    int error = errno;
    if (error == EEXIST)
        return fail_at(c, names.backup, desc_message::backup_taken);
    if (error == EXDEV)
        return fail_at(c, names.database, desc_message::mount_point);
    if (!link_refused(error))
        return fail_at(c, names.backup, desc_message::cannot_make_backup, error);
    c.copy_name = &names.backup;
    return create_new(c, c.copy, c.copy_made, names.backup, 0600, desc_message::cannot_make_backup,
                      desc_message::cannot_remove_backup) &&
           make_bare(c, c.copy, names.backup);
}

// The text a revert killed before its end left under the backup name is the
// old file's conversion, as the examination found: it goes while the
// database still holds that file, and the backup is made anew.
bool remove_text_under_backup(conversion &c)
{
    const desc_names &names = names_of(c);
    if (!remove_as_seen(steps_at(c), {&names.backup,
                                      c.backup,
                                      sameness::unwritten,
                                      {&names.database, c.database, sameness::unwritten},
                                      {desc_message::cannot_remove_text, desc_message::text_kept,
                                       desc_message::other_file_kept}}))
        return false;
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
        return create_new(c, c.copy, c.copy_made, names_of(c).copy, 0600,
                          desc_message::cannot_create_copy, desc_message::cannot_remove_copy) &&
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
    if (!give_owner_and_mode(c.copy.get(), c.copy_made, old))
        return fail_at(c, name, desc_message::cannot_give_backup, errno);
    if (!copy_attributes(c.plan->examination.database.get(), c.copy.get()))
        return fail_at(c, name, desc_message::cannot_give_backup_attributes, errno);
    if (::futimens(c.copy.get(), times) != 0)
        return fail_at(c, name, desc_message::cannot_give_backup, errno);
    return true;
}

// The text is the old file's own: its owner, mode and attributes. The owner
// goes before the attributes, as changing it drops a file capability.
bool finish_text(conversion &c)
{
    if (c.steps.from == old_bytes::none)
        return true;
    if (!give_owner_and_mode(c.temp.get(), c.temp_made, source_seen(c).status))
        return fail_at(c, names_of(c).database, desc_message::cannot_give_text, errno);
    if (!copy_attributes(source_of(*c.plan).fd, c.temp.get()))
        return fail_at(c, names_of(c).database, desc_message::cannot_give_text_attributes, errno);
    return true;
}

// Writes the text (and the backup copy). The old bytes are read anew, not
// taken from the examination: the backup's link moved their change time,
// so an edit since, with its modification time put back, would not show.
bool write_text(conversion &c)
{
    pass_file source = source_of(*c.plan);
    source.start = {};
    pass_targets to = {{c.temp.get(), &names_of(c).temp}, {c.copy.get(), c.copy_name}, {}};
    off_t text_size = 0;
    return source.fd < 0 || convert_all_records(source, to, text_size, c.plan->result);
}

// Everything a conversion does before the shared flushes; a text beside
// its backup needs nothing but the removal of what a killed run left.
bool prepare(conversion &c)
{
    if (!c.steps.tidies)
        return true;
    if (c.steps.kind != conversion_kind::converts)
        return remove_leftovers(c);
    return remove_leftovers(c) && create_temp(c) && give_backup_name(c) && write_text(c) &&
           finish_copy(c) && finish_text(c);
}

// Flushes a written file to disk and closes it, where a delayed write error
// shows, before anything depends on it; `written` gets it as it stands, or
// for a file that nothing was written to, as `unwritten` saw it made.
bool make_durable(conversion &c, fd_holder &file, const desc_name &name, seen_file &written,
                  const struct stat *unwritten = nullptr)
{
    written.present = true;
    if (unwritten != nullptr)
        written.status = *unwritten;
    else if (::fsync(file.get()) != 0)
        return fail_at(c, name, desc_message::cannot_flush, errno);
    else if (::fstat(file.get(), &written.status) != 0)
        return fail_at(c, name, desc_message::cannot_examine, errno);
    if (!close_written(file))
        return fail_at(c, name, desc_message::cannot_close, errno);
    return true;
}

// The copy, then the text, durable before anything depends on them. Taken
// for every database after all are written, so that one file system commit
// can take them all.
bool make_written_durable(conversion &c)
{
    if (c.copy.is_open() && !make_durable(c, c.copy, *c.copy_name, c.copy_written))
        return false;
    // A copy under the backup name is the backup from now on; one written
    // beside an unfinished copy becomes it only by the rename.
    if (c.copy_name == &names_of(c).backup)
        c.backup = {true, c.copy_written.status, -1};
    // An empty database made from nothing has no data to flush, only its
    // inode, which the directory's flush before the renames commits with the
    // rest of the journal on ext4 and XFS: the power cuts prove it.
    const struct stat *unwritten = c.steps.from == old_bytes::none ? &c.temp_made : nullptr;
    return make_durable(c, c.temp, names_of(c).temp, c.text, unwritten);
}

// A remade copy takes the unfinished one's name once it is durable, and
// stays even where the run fails later: it holds every byte the unfinished
// one did, and more. The unfinished one goes, where it is still the start of
// the database examined.
bool replace_unfinished_copy(conversion &c)
{
    if (c.steps.backup != backup_plan::remake)
        return true;
    const desc_names &names = names_of(c);
    const step_place at = steps_at(c), lasting = {at.directory, at.names, at.result, nullptr};
    renamed done;
    if (!rename_as_seen(
            lasting,
            {&names.copy,
             c.copy_written,
             &names.backup,
             c.backup,
             {desc_message::cannot_replace_unfinished, desc_message::cannot_replace_unfinished,
              desc_message::old_records_kept, desc_message::changed}},
            done))
        return false;
    c.undo.forget(names.copy);
    c.backup = done.went_in;
    return remove_as_seen(at, {&names.copy,
                               done.came_out,
                               sameness::unwritten,
                               {&names.database, c.database, sameness::unwritten},
                               {desc_message::cannot_remove_copy, desc_message::bytes_nowhere_else,
                                desc_message::other_file_kept}});
}

// A backup the text was made from, or that stands beside it, must still be
// what the run saw once the text is in place; the old file's own inode, whose
// change time the rename moved, by what a write changes.
bool backup_still_as_seen(conversion &c)
{
    sameness how = is_same_file(c.backup.status, c.database.status) ? sameness::unwritten
                                                                    : sameness::unchanged;
    return !c.backup.present || holds_as_seen(steps_at(c), names_of(c).backup, c.backup, how);
}

// The text takes the database's name, where the database is still the file
// the run saw, and what came out is that file. Where another program's file
// stood in the way, the text went no further than it could come back from.
bool put_text_in_place(conversion &c)
{
    const desc_names &names = names_of(c);
    renamed done;
    bool placed = rename_as_seen(steps_at(c),
                                 {&names.temp,
                                  c.text,
                                  &names.database,
                                  c.database,
                                  {desc_message::cannot_replace, desc_message::cannot_put_back_old,
                                   desc_message::old_records_kept, desc_message::changed}},
                                 done);
    c.old_file = done.came_out;
    if (!placed)
        return false;
    c.text_placed = true;
    return backup_still_as_seen(c);
}

// The old file under the temporary name has the backup's bytes: a second
// name of it, or a copy of them. Once every rename is durable it has no use.
bool remove_old_file(conversion &c)
{
    const desc_names &names = names_of(c);
    sameness kept = is_same_file(c.old_file.status, c.backup.status) ? sameness::same_file
                                                                     : sameness::unwritten;
    return !c.old_file.present ||
           remove_as_seen(steps_at(c), {&names.temp,
                                        c.old_file,
                                        sameness::unwritten,
                                        {&names.backup, c.backup, kept},
                                        {desc_message::converted_leftover,
                                         desc_message::old_records_kept, desc_message::changed},
                                        &names.database});
}

// Takes back what the conversion changed. Where a name holds another
// program's file now, the replay stops there, and the old records are in
// the backup, which then stays; where the old file did not get its name
// back, its name under the temporary name goes, as the backup keeps it.
void undo_conversion(conversion &c)
{
    c.failed = true;
    bool left_alone = !c.undo.replay() && c.undo.left_alone() != nullptr;
    if (left_alone && c.backup.present)
        fail_at(c, names_of(c).backup, desc_message::old_records_kept);
    if (left_alone || !c.text_placed)
        remove_old_file(c);
    c.old_file = {};
}

// The old file, written once the text was in place through a descriptor
// another program opened before, has what the text lacks: it takes the
// database's name back by the undo, and the database fails, to be converted
// again. Otherwise it goes.
void tidy_old_file(conversion &c)
{
    if (remove_old_file(c))
        return;
    c.failed = true;
    struct stat now;
    seen_file there;
    const seen_file &old = c.old_file;
    if (old.held < 0 || ::fstat(old.held, &now) != 0 || has_same_size_and_time(old.status, now) ||
        look_at(steps_at(c), names_of(c).temp, {true, now, old.held}, sameness::unwritten,
                &there) != answer::yes)
        return;
    c.undo.note_written(names_of(c).temp, there.status);
    undo_conversion(c);
}

bool going(const conversion &c)
{
    return !c.failed && c.steps.kind == conversion_kind::converts;
}

using conversion_list = conversion[DESC_FILES_MAX];

// Each step for every database on its way, then the next step; one that
// fails is taken back.
void for_each_under_way(conversion_list &conversions, size_t count, bool (*step)(conversion &))
{
    for (size_t i = 0; i < count; ++i) {
        conversion &c = conversions[i];
        if (going(c) && !step(c))
            undo_conversion(c);
    }
}

// The directory flushes are shared: one makes the new names durable before
// any rename, one after the renames makes those durable. Where one fails,
// each conversion still on its way fails with `what`; before the renames,
// it is taken back, after them, its text stays in place.
void flush_directory(conversion_list &conversions, size_t count, desc_message what)
{
    int directory = -1;
    for (size_t i = 0; i < count; ++i)
        if (going(conversions[i]))
            directory = conversions[i].plan->directory;
    if (directory < 0 || ::fsync(directory) == 0)
        return;
    int error = errno;
    for (size_t i = 0; i < count; ++i) {
        conversion &c = conversions[i];
        if (!going(c))
            continue;
        fail_at(c, names_of(c).database, what, error);
        if (!c.text_placed)
            undo_conversion(c);
        c.failed = true;
    }
}

// Sets a conversion of `plan` on its way, from what the plan examined.
bool set_out(conversion &c, desc_plan &plan)
{
    begin_action(c, plan);
    c.steps = row_of(plan.examination.situation).convert;
    return prepare(c);
}

} // namespace

bool convert_desc_files(desc_plan *const *plans, size_t count)
{
    conversion_list conversions;
    for (size_t i = 0; i < count; ++i)
        if (!set_out(conversions[i], *plans[i]))
            undo_conversion(conversions[i]);
    for_each_under_way(conversions, count, make_written_durable);
    for_each_under_way(conversions, count, replace_unfinished_copy);
    flush_directory(conversions, count, desc_message::cannot_flush_work);
    for_each_under_way(conversions, count, put_text_in_place);
    // A text in place stays there, flushed or not, and the old file under
    // the temporary name has its bytes under the backup name.
    flush_directory(conversions, count, desc_message::converted_not_flushed);
    bool all = true;
    for (size_t i = 0; i < count; ++i) {
        conversion &c = conversions[i];
        if (c.text_placed)
            tidy_old_file(c);
        all = all && !c.failed;
    }
    return all;
}
