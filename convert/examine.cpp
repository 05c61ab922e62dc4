#include "examine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "messages.h"
#include "pass.h"
#include "records.h"

namespace {

// Text never holds a NUL, and every old record does unless both its fields
// fill their widths, so an old file is almost always told by its first
// record; only a text, or records that fill their fields, are read to the
// end. A file without a NUL is never taken for records, as converting a
// text would forge its lines.
char text_piece[64 * 1024]; // off the stack, which may be small

// Where `presume` is set, a file whose first piece holds no NUL is taken for
// text without reading on: the caller compares it whole anyway.
bool holds_only_text(int fd, bool presume, bool &text, bool &presumed)
{
    size_t want = OLD_RECORD_SIZE;
    presumed = false;
    for (off_t offset = 0;; offset += off_t(want), want = sizeof text_piece) {
        ssize_t count = read_fully(fd, text_piece, want, offset);
        if (count < 0)
            return false;
        if (std::memchr(text_piece, '\0', size_t(count)) != nullptr) {
            text = false;
            return true;
        }
        if (size_t(count) < want || (presume && offset > 0)) {
            text = true;
            presumed = size_t(count) == want;
            return true;
        }
    }
}

// Whether the backup name holds exactly the database's conversion, as a
// revert killed before its end leaves it; false where it cannot tell, which
// `result` says.
bool holds_its_text(const desc_names &names, desc_examination &examination, bool &holds,
                    desc_result &result)
{
    bool text = false, presumed = false;
    holds = false;
    if (!holds_only_text(examination.backup.get(), false, text, presumed)) {
        add_failure(result, names.backup.message_path, desc_message::cannot_read, errno);
        return false;
    }
    if (!text)
        return true;
    pass_outcome outcome;
    if (!convert_records(
            {examination.database.get(), &names.database, &examination.database_status},
            {{}, {}, {examination.backup.get(), &names.backup}}, outcome, result))
        return false;
    holds = outcome.text_matches && outcome.text_size == examination.backup_status.st_size &&
            outcome.line_feed.field == desc_field::none;
    return true;
}

// An old database beside a backup that is another file: a copy of it that
// its owner put back is no obstacle, and neither is the start of a copy that
// a run killed while making it left beside its temporary file, nor its text
// that a killed revert left; other bytes, or a file of another owner, are.
desc_situation examine_other_backup(int directory, const desc_names &names,
                                    desc_examination &examination, desc_result &result)
{
    desc_result scratch; // a backup that cannot be opened is in the way, whatever the reason
    examination.backup =
        open_regular(directory, names.backup, examination.backup_status, nullptr, scratch);
    bool own = examination.backup.is_open() &&
               examination.backup_status.st_uid == examination.database_status.st_uid;
    bool its_text = false;
    if (own && !holds_its_text(names, examination, its_text, result))
        return desc_situation::not_convertible;
    if (its_text)
        return desc_situation::revert_interrupted;
    bool starts = false, all = false;
    if (own && !is_start_of(examination.database.get(), examination.backup.get(), starts, all)) {
        add_failure(result, names.backup.message_path, desc_message::cannot_read, errno);
        return desc_situation::not_convertible;
    }
    if (all)
        return desc_situation::backup_copied_back;
    if (starts && examination.temp_left)
        return desc_situation::interrupted_copy;
    return desc_situation::backup_in_the_way;
}

// A database with bytes in it: text, or old beside whatever has the backup
// name.
desc_situation examine_old_or_text(int directory, const desc_names &names,
                                   desc_examination &examination, bool presume_text,
                                   desc_result &result)
{
    bool text = false;
    if (!holds_only_text(examination.database.get(), presume_text, text,
                         examination.text_presumed)) {
        add_failure(result, names.database.message_path, desc_message::cannot_read, errno);
        return desc_situation::not_convertible;
    }
    if (text)
        return examination.has_backup ? desc_situation::text_with_backup
                                      : desc_situation::text_without_backup;
    if (!examination.has_backup)
        return desc_situation::old_without_backup;
    if (is_same_file(examination.backup_status, examination.database_status))
        return desc_situation::interrupted;
    return examine_other_backup(directory, names, examination, result);
}

// An empty or missing database: rebuilt from a backup that an earlier run
// made, or else started from what is there. An empty database beside an
// empty backup is already its conversion.
desc_situation examine_empty_or_missing(int directory, const desc_names &names,
                                        desc_examination &examination, desc_result &result)
{
    if (!examination.has_backup)
        return examination.has_database ? desc_situation::old_without_backup
                                        : desc_situation::nothing_there;
    examination.backup =
        open_regular(directory, names.backup, examination.backup_status, nullptr, result);
    if (!examination.backup.is_open())
        return desc_situation::not_convertible;
    if (examination.has_database && examination.backup_status.st_size == 0)
        return desc_situation::text_with_backup;
    return desc_situation::rebuild_from_backup;
}

} // namespace

fd_holder open_regular(int directory, const desc_name &file, struct stat &status, bool *present,
                       desc_result &result)
{
    // Reading leaves the access time alone where the system lets this user
    // ask for that: a check changes nothing.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    fd_holder fd(::openat(directory, file.name, flags | O_NOATIME));
    if (!fd.is_open() && errno == EPERM)
        fd.reset(::openat(directory, file.name, flags));
    int error = fd.is_open() ? 0 : errno;
    if (present != nullptr) {
        *present = error != ENOENT;
        if (!*present)
            return fd;
    }
    // A symbolic link refused, or a socket, which cannot be opened at all.
    if (error == ELOOP || error == ENXIO) {
        add_failure(result, file.message_path, desc_message::not_regular, 0);
        return fd;
    }
    if (error != 0) {
        add_failure(result, file.message_path, desc_message::cannot_open, error);
        return fd;
    }
    if (::fstat(fd.get(), &status) != 0) {
        add_failure(result, file.message_path, desc_message::cannot_examine, errno);
        fd.reset(-1);
    } else if (!S_ISREG(status.st_mode)) {
        add_failure(result, file.message_path, desc_message::not_regular, 0);
        fd.reset(-1);
    }
    return fd;
}

desc_examination examine_desc_file(int directory, const desc_names &names, bool presume_text,
                                   desc_result &result)
{
    desc_examination examination;
    struct stat copy_entry;
    if (!look_up(directory, names.backup.name, examination.backup_status, examination.has_backup)) {
        add_failure(result, names.backup.message_path, desc_message::cannot_examine, errno);
        return examination;
    }
    if (!look_up(directory, names.temp.name, examination.temp_status, examination.temp_left)) {
        add_failure(result, names.temp.message_path, desc_message::cannot_examine, errno);
        return examination;
    }
    if (!look_up(directory, names.copy.name, copy_entry, examination.copy_left)) {
        add_failure(result, names.copy.message_path, desc_message::cannot_examine, errno);
        return examination;
    }
    examination.database = open_regular(directory, names.database, examination.database_status,
                                        &examination.has_database, result);
    if (result.failures != 0)
        return examination;
    if (examination.has_database && examination.database_status.st_size > 0)
        examination.situation =
            examine_old_or_text(directory, names, examination, presume_text, result);
    else
        examination.situation = examine_empty_or_missing(directory, names, examination, result);
    return examination;
}
