#include "examine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "pass.h"
#include "records.h"

namespace {

// Text never holds a NUL, and an old record does unless both its fields fill
// their widths, so an old file is almost always told by its first record;
// only a text, or records that fill their fields, are read to the end. A
// file without a NUL is never taken for records, as converting a text would
// forge its lines. One whose first line ends within the longest line a
// record gives is lines of text, which a NUL damaged: a sound record holds
// no line feed there, as its text would give two lines.
enum class layout { text, records };

// Off the stack, which may be small: a piece of a file, and failures, which
// hold whole paths.
char text_piece[64 * 1024];
desc_result unheeded_failures;

// Where `presume` is set, a file whose first piece holds no NUL is taken for
// text without reading on: the caller compares it whole anyway. The first
// read takes the longest line a record gives, so that a text's first line
// ends within it.
bool read_layout(int fd, bool presume, layout &found, desc_examination &examination)
{
    size_t want = TEXT_LINE_MAX;
    examination.text_presumed = false;
    for (off_t offset = 0;; offset += off_t(want), want = sizeof text_piece) {
        ssize_t count = read_fully(fd, text_piece, want, offset);
        if (count < 0)
            return false;
        if (offset == 0)
            examination.line_feed_first = std::memchr(text_piece, '\n', size_t(count)) != nullptr;
        if (std::memchr(text_piece, '\0', size_t(count)) != nullptr) {
            found = layout::records;
            return true;
        }
        if (size_t(count) < want || (presume && offset > 0)) {
            found = layout::text;
            examination.text_presumed = size_t(count) == want;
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
    layout backup_layout = layout::records;
    desc_examination scratch; // what the backup's start holds is no matter
    holds = false;
    if (!read_layout(examination.backup.get(), false, backup_layout, scratch))
        return fail(result, names.backup.message_path, desc_message::cannot_read, errno);
    if (backup_layout != layout::text)
        return true;
    pass_outcome outcome;
    if (!pass_over_records({examination.database.get(), &names.database},
                           {{}, {}, {examination.backup.get(), &names.backup}}, outcome, result))
        return false;
    holds = outcome.text_matches && outcome.text_size == examination.backup_status.st_size &&
            outcome.line_feed.field == desc_field::none;
    return true;
}

// A database holding a NUL beside a backup that is another file: a copy of
// it that its owner put back is its old file, and so is the start of a copy
// that a run killed while making it left beside its temporary file, or its
// text that a killed revert left. Other bytes are no old file of its own;
// a file of another owner, or one that cannot be read, is in the way.
desc_situation examine_other_backup(int directory, const desc_names &names,
                                    desc_examination &examination, desc_result &result)
{
    // A backup that cannot be opened is in the way, whatever the reason.
    desc_result &scratch = unheeded_failures;
    scratch = {};
    examination.backup =
        open_regular(directory, names.backup, examination.backup_status, nullptr, scratch);
    if (!examination.backup.is_open() ||
        examination.backup_status.st_uid != examination.database_status.st_uid)
        return desc_situation::backup_in_the_way;
    bool its_text = false;
    if (!holds_its_text(names, examination, its_text, result))
        return desc_situation::not_convertible;
    if (its_text)
        return desc_situation::revert_interrupted;
    bool starts = false, all = false;
    if (!is_start_of(examination.database.get(), examination.backup.get(), starts, all)) {
        fail(result, names.backup.message_path, desc_message::cannot_read, errno);
        return desc_situation::not_convertible;
    }
    if (all)
        return desc_situation::backup_copied_back;
    if (starts && examination.temp_left)
        return desc_situation::interrupted_copy;
    return desc_situation::not_old_beside_backup;
}

// A database with bytes in it: text, or beside a backup, whatever has the
// backup name; else records.
desc_situation examine_old_or_text(int directory, const desc_names &names,
                                   desc_examination &examination, bool presume_text,
                                   desc_result &result)
{
    layout found = layout::records;
    if (!read_layout(examination.database.get(), presume_text, found, examination)) {
        fail(result, names.database.message_path, desc_message::cannot_read, errno);
        return desc_situation::not_convertible;
    }
    if (found == layout::text)
        return examination.has_backup ? desc_situation::text_with_backup
                                      : desc_situation::text_without_backup;
    if (!examination.has_backup)
        return examination.line_feed_first ? desc_situation::damaged_text
                                           : desc_situation::old_without_backup;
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

bool look_up_or_fail(int directory, const desc_name &name, struct stat &status, bool &present,
                     desc_result &result)
{
    return look_up(directory, name.name, status, present) ||
           fail(result, name.message_path, desc_message::cannot_examine, errno);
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
        fail(result, file.message_path, desc_message::not_regular);
        return fd;
    }
    if (error != 0) {
        fail(result, file.message_path, desc_message::cannot_open, error);
        return fd;
    }
    if (::fstat(fd.get(), &status) != 0) {
        fail(result, file.message_path, desc_message::cannot_examine, errno);
        fd.reset(-1);
    } else if (!S_ISREG(status.st_mode)) {
        fail(result, file.message_path, desc_message::not_regular);
        fd.reset(-1);
    }
    return fd;
}

bool examine_desc_file(int directory, const desc_names &names, bool presume_text,
                       desc_examination &examination, desc_result &result)
{
    int failures_before = result.failures;
    if (!look_up_or_fail(directory, names.backup, examination.backup_status, examination.has_backup,
                         result) ||
        !look_up_or_fail(directory, names.temp, examination.temp_status, examination.temp_left,
                         result) ||
        !look_up_or_fail(directory, names.copy, examination.copy_status, examination.copy_left,
                         result))
        return false;
    examination.database = open_regular(directory, names.database, examination.database_status,
                                        &examination.has_database, result);
    if (result.failures != failures_before)
        return false;
    if (examination.has_database && examination.database_status.st_size > 0)
        examination.situation =
            examine_old_or_text(directory, names, examination, presume_text, result);
    else
        examination.situation = examine_empty_or_missing(directory, names, examination, result);
    return examination.situation != desc_situation::not_convertible;
}
