#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "examine.h"

namespace {

constexpr long LOCK_WAIT_MS = 30 * 1000L;

// Blocks of whole records, so that only the last block of a file can end in
// a fragment; about a megabyte, so that each system call moves a lot.
constexpr size_t BLOCK_RECORDS = 13440;
constexpr size_t BLOCK_SIZE = BLOCK_RECORDS * OLD_RECORD_SIZE;

// One block of old records and its text, reused by every call: too large for
// the stack, and the program has one thread.
char old_block[BLOCK_SIZE];
char text_block[text_size_max(BLOCK_SIZE)];

// Where the old bytes of a conversion come from.
struct desc_source {
    int fd = -1; // none: the text is empty
    const struct stat *status = nullptr;
    const desc_name *name = nullptr;
};

desc_source source_of(const desc_examination &examination, const desc_names &names)
{
    switch (examination.situation) {
    case desc_situation::old_without_backup:
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
    case desc_situation::interrupted_copy:
        return {examination.database.get(), &examination.database_status, &names.database};
    case desc_situation::rebuild_from_backup:
        return {examination.backup.get(), &examination.backup_status, &names.backup};
    default:
        return {};
    }
}

// Where one pass over the old records puts what it makes.
struct pass_targets {
    int text = -1;    // gets the text
    int copy = -1;    // gets the old bytes
    int compare = -1; // holds a text to compare with the one made
};

struct pass_outcome {
    line_feed_at line_feed; // the record counted from the start of the file
    off_t text_size = 0;
    bool text_matches = true; // with `compare`, as far as the text goes
};

// Sends a block on its way to the disk while the next one is converted, so
// that the flush at the end waits only for the last.
bool write_block(int fd, const char *block, size_t size, off_t at)
{
    return write_fully(fd, block, size) &&
           ::sync_file_range(fd, at, off_t(size), SYNC_FILE_RANGE_WRITE) == 0;
}

// Reads the old records of `source` a block at a time and converts them: the
// one pass that writes the text and the backup copy, compares the text, or
// only looks for a record that cannot be converted. A record holding a line
// feed ends the pass, except where a text is compared.
bool convert_records(const desc_source &source, const desc_names &names, const pass_targets &to,
                     pass_outcome &outcome, desc_result &result)
{
    for (off_t offset = 0;; offset += off_t(BLOCK_SIZE)) {
        ssize_t count = read_fully(source.fd, old_block, BLOCK_SIZE, offset);
        if (count < 0) {
            add_failure(result, source.name->path, "cannot read", errno);
            return false;
        }
        line_feed_at found;
        size_t length = records_to_text(old_block, size_t(count), text_block, found);
        if (found.field != desc_field::none && outcome.line_feed.field == desc_field::none)
            outcome.line_feed = {size_t(offset) / OLD_RECORD_SIZE + found.record, found.field};
        if (to.copy >= 0 && !write_block(to.copy, old_block, size_t(count), offset)) {
            add_failure(result, names.backup.path, "cannot write", errno);
            return false;
        }
        if (to.text >= 0 && !write_block(to.text, text_block, length, outcome.text_size)) {
            add_failure(result, names.temp.path, "cannot write", errno);
            return false;
        }
        bool same = true;
        if (to.compare >= 0 &&
            !holds_bytes_at(to.compare, outcome.text_size, text_block, length, same)) {
            add_failure(result, names.database.path, "cannot read", errno);
            return false;
        }
        outcome.text_matches = outcome.text_matches && same;
        outcome.text_size += off_t(length);
        bool stop = outcome.line_feed.field != desc_field::none && to.compare < 0;
        if (stop || size_t(count) < BLOCK_SIZE)
            return true;
    }
}

// The whole pass of a conversion: a record holding a line feed would forge
// a line, so it fails the database.
bool convert_all_records(const desc_source &source, const desc_names &names, const pass_targets &to,
                         desc_result &result)
{
    pass_outcome outcome;
    if (!convert_records(source, names, to, outcome, result))
        return false;
    const line_feed_at &found = outcome.line_feed;
    if (found.field == desc_field::none)
        return true;
    add_failure(result, source.name->path,
                found.field == desc_field::address ? "the address holds a line feed"
                                                   : "the description holds a line feed",
                0, found.record + 1);
    return false;
}

bool flush_directory(int directory, const char *database_path, const char *what,
                     desc_result &result)
{
    if (::fsync(directory) == 0)
        return true;
    add_failure(result, database_path, what, errno);
    return false;
}

// Nothing but this run may have changed the file since it was examined: a
// text made from an older state would lose what another program wrote.
bool still_as_examined(int directory, const desc_name &file, const struct stat &examined,
                       const desc_names &names, desc_result &result)
{
    struct stat now;
    bool present = false;
    if (!look_up(directory, file.name, now, present)) {
        add_failure(result, file.path, "cannot examine", errno);
        return false;
    }
    if (present && is_unchanged(examined, now))
        return true;
    add_failure(result, names.database.path, "changed while it was being converted", 0);
    return false;
}

// What a run did to the backup name, so that a failure can undo it.
enum class backup_step { none, linked, copied };

// Gives the old bytes the backup name without ever replacing a file there: a
// hard link, or where links are refused, a new file that the pass fills.
bool make_backup(int directory, const desc_names &names, fd_holder &copy, backup_step &step,
                 desc_result &result)
{
    if (::linkat(directory, names.database.name, directory, names.backup.name, 0) == 0) {
        step = backup_step::linked;
        return true;
    }
    int error = errno;
    if (link_refused(error)) {
        copy.reset(
            ::openat(directory, names.backup.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (copy.is_open()) {
            step = backup_step::copied;
            return true;
        }
        error = errno;
    }
    add_failure(result, names.backup.path,
                error == EEXIST ? "another file already has the backup name" : "cannot make backup",
                error == EEXIST ? 0 : error);
    return false;
}

void undo_backup(int directory, const desc_names &names, backup_step step, desc_result &result)
{
    if (step != backup_step::none && ::unlinkat(directory, names.backup.name, 0) != 0)
        add_failure(result, names.backup.path, "cannot remove the backup made by this run", errno);
}

// Flushes a written file to disk and closes it, where a delayed write error
// shows, before anything depends on it.
bool make_durable(fd_holder &file, const desc_name &name, desc_result &result)
{
    if (::fsync(file.get()) != 0) {
        add_failure(result, name.path, "cannot flush to disk", errno);
        return false;
    }
    if (!close_written(file)) {
        add_failure(result, name.path, "cannot close", errno);
        return false;
    }
    return true;
}

// A copied backup is the old file in all but its inode: its owner, mode and
// times.
bool finish_copy(fd_holder &copy, const struct stat &old, const desc_name &name,
                 desc_result &result)
{
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    if (!give_owner_and_mode(copy.get(), old) || ::futimens(copy.get(), times) != 0) {
        add_failure(result, name.path,
                    "cannot give the backup the old file's owner, mode and times", errno);
        return false;
    }
    return make_durable(copy, name, result);
}

// The text is the old file's own: its owner and mode.
bool finish_temp(fd_holder &temp, const desc_source &source, const desc_names &names,
                 desc_result &result)
{
    if (source.status != nullptr && !give_owner_and_mode(temp.get(), *source.status)) {
        add_failure(result, names.database.path,
                    "cannot give the text the old file's owner and mode", errno);
        return false;
    }
    return make_durable(temp, names.temp, result);
}

bool move_into_place(int directory, const desc_name &from, const desc_names &names,
                     const char *what, desc_result &result)
{
    if (::renameat(directory, from.name, directory, names.database.name) == 0)
        return true;
    add_failure(result, names.database.path, what, errno);
    return false;
}

// Writes the text (and the backup copy) and renames the text over the
// database, flushing to disk before each step that depends on the last. The
// directory flush before the rename makes the backup name durable, also one
// that an interrupted run made and could not flush.
bool write_and_replace(int directory, const desc_names &names, const desc_source &source,
                       fd_holder &temp, fd_holder &copy, desc_result &result)
{
    bool has_source = source.fd >= 0;
    if (has_source && !convert_all_records(source, names, {temp.get(), copy.get(), -1}, result))
        return false;
    if (copy.is_open() && !finish_copy(copy, *source.status, names.backup, result))
        return false;
    if (!finish_temp(temp, source, names, result))
        return false;
    if (has_source && !still_as_examined(directory, *source.name, *source.status, names, result))
        return false;
    return flush_directory(directory, names.database.path, "cannot flush work directory", result) &&
           move_into_place(directory, names.temp, names, "cannot replace with the text", result);
}

// Makes the backup where it is missing, writes the text beside the database
// and renames it over the database, so that a crash leaves the whole old
// file or the whole text under the database's name, and the old bytes always
// under one name or the other.
void replace_with_text(int directory, const desc_names &names, const desc_examination &examination,
                       desc_result &result)
{
    desc_source source = source_of(examination, names);
    // The temporary file comes first: beside it, a backup that is the start
    // of the old file is known as a copy that this run did not finish. A
    // text of private records is private from the start; an empty one made
    // from nothing takes the umask.
    fd_holder temp(::openat(directory, names.temp.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            source.fd >= 0 ? 0600 : 0666));
    if (!temp.is_open()) {
        add_failure(result, names.temp.path, "cannot create temporary file", errno);
        return;
    }
    backup_step step = backup_step::none;
    fd_holder copy;
    bool needs_backup = examination.situation == desc_situation::old_without_backup ||
                        examination.situation == desc_situation::interrupted_copy;
    if (needs_backup && !make_backup(directory, names, copy, step, result)) {
        if (::unlinkat(directory, names.temp.name, 0) != 0)
            add_failure(result, names.temp.path, "cannot remove temporary file", errno);
        return;
    }
    // Undone in the reverse order: the temporary file tells an unfinished
    // copy until the copy is gone.
    if (!write_and_replace(directory, names, source, temp, copy, result)) {
        undo_backup(directory, names, step, result);
        if (::unlinkat(directory, names.temp.name, 0) != 0)
            add_failure(result, names.temp.path, "cannot remove temporary file", errno);
        return;
    }
    // The text has replaced the old file; only its durability is at stake.
    flush_directory(directory, names.database.path,
                    "converted, but the work directory could not be flushed to disk", result);
}

// The part every action shares: the names, and the examination.
bool examine_named(const work_directory &directory, const char *path, desc_names &names,
                   desc_examination &examination, desc_result &result)
{
    if (!build_names(names, path)) {
        add_failure(result, path, "path too long", ENAMETOOLONG);
        return false;
    }
    examine_desc_file(directory.fd.get(), names, examination, result);
    result.situation = examination.situation;
    desc_source source = source_of(examination, names);
    if (source.status != nullptr)
        result.records = record_count((unsigned long long)source.status->st_size);
    return result.failures == 0;
}

// The start of an action that changes files: termination signals held off,
// then the names and the examination.
bool examine_held(const termination_held &termination, const work_directory &directory,
                  const char *path, desc_names &names, desc_examination &examination,
                  desc_result &result)
{
    if (termination.held())
        return examine_named(directory, path, names, examination, result);
    add_failure(result, path, "cannot hold off termination signals", errno);
    return false;
}

// The backup goes back under the database's name only where the text is
// exactly what converting it gives, so that no edit of the text is lost.
void restore_backup(int directory, const desc_names &names, desc_examination &examination,
                    desc_result &result)
{
    if (!examination.backup.is_open() && !open_regular(directory, names.backup, examination.backup,
                                                       examination.backup_status, nullptr, result))
        return;
    bool has_text = examination.database.is_open();
    if (has_text) {
        const desc_source backup = {examination.backup.get(), &examination.backup_status,
                                    &names.backup};
        pass_outcome outcome;
        if (!convert_records(backup, names, {-1, -1, examination.database.get()}, outcome, result))
            return;
        if (!outcome.text_matches || outcome.text_size != examination.database_status.st_size) {
            add_failure(result, names.database.path,
                        "the text was changed after the conversion; not reverted", 0);
            return;
        }
    }
    if ((has_text && !still_as_examined(directory, names.database, examination.database_status,
                                        names, result)) ||
        !still_as_examined(directory, names.backup, examination.backup_status, names, result) ||
        !move_into_place(directory, names.backup, names, "cannot put the backup back", result))
        return;
    flush_directory(directory, names.database.path,
                    "reverted, but the work directory could not be flushed to disk", result);
}

bool directory_of(char (&out)[PATH_MAX], const char *path)
{
    const char *slash = std::strrchr(path, '/');
    int length = slash == nullptr ? 1 : slash == path ? 1 : int(slash - path);
    int written = std::snprintf(out, PATH_MAX, "%.*s", length, slash == nullptr ? "." : path);
    return written >= 0 && written < PATH_MAX;
}

} // namespace

void open_work_directory(work_directory &directory, const char *database_path)
{
    char path[PATH_MAX];
    if (!directory_of(path, database_path)) {
        directory.what = "work directory path too long";
        directory.error = ENAMETOOLONG;
        return;
    }
    directory.fd.reset(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.fd.is_open()) {
        directory.what = "cannot open work directory";
        directory.error = errno;
    } else if (!lock_directory(directory.fd.get(), LOCK_WAIT_MS)) {
        bool held = errno == EWOULDBLOCK;
        directory.what =
            held ? "the work directory is locked by another process" : "cannot lock work directory";
        directory.error = held ? 0 : errno;
        directory.fd.reset(-1);
    }
}

desc_result convert_desc_file(const work_directory &directory, const char *path)
{
    desc_result result;
    termination_held termination;
    desc_names names;
    desc_examination examination;
    if (!examine_held(termination, directory, path, names, examination, result))
        return result;
    // The unfinished copy goes before the temporary file that tells it.
    if (examination.situation == desc_situation::interrupted_copy &&
        ::unlinkat(directory.fd.get(), names.backup.name, 0) != 0) {
        add_failure(result, names.backup.path, "cannot remove an unfinished backup copy", errno);
        return result;
    }
    // The examination has looked: nothing is written where there is nothing.
    if (examination.temp_left && ::unlinkat(directory.fd.get(), names.temp.name, 0) != 0) {
        add_failure(result, names.temp.path, "cannot remove leftover temporary file", errno);
        return result;
    }
    switch (examination.situation) {
    case desc_situation::old_without_backup:
    case desc_situation::rebuild_from_backup:
    case desc_situation::nothing_there:
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
    case desc_situation::interrupted_copy:
        replace_with_text(directory.fd.get(), names, examination, result);
        break;
    case desc_situation::text_without_backup:
    case desc_situation::text_with_backup:
    case desc_situation::backup_in_the_way:
    case desc_situation::not_convertible:
        break;
    }
    return result;
}

desc_result check_desc_file(const work_directory &directory, const char *path)
{
    desc_result result;
    desc_names names;
    desc_examination examination;
    if (!examine_named(directory, path, names, examination, result))
        return result;
    desc_source source = source_of(examination, names);
    if (source.fd >= 0)
        convert_all_records(source, names, {}, result);
    return result;
}

desc_result revert_desc_file(const work_directory &directory, const char *path)
{
    desc_result result;
    termination_held termination;
    desc_names names;
    desc_examination examination;
    if (!examine_held(termination, directory, path, names, examination, result))
        return result;
    switch (examination.situation) {
    case desc_situation::text_with_backup:
    case desc_situation::rebuild_from_backup:
        restore_backup(directory.fd.get(), names, examination, result);
        break;
    case desc_situation::text_without_backup:
        add_failure(result, names.database.path, "there is no backup to go back to", 0);
        break;
    case desc_situation::old_without_backup: // the old file is already in place
    case desc_situation::nothing_there:
    case desc_situation::backup_in_the_way:
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
    case desc_situation::interrupted_copy:
    case desc_situation::not_convertible:
        break;
    }
    return result;
}
