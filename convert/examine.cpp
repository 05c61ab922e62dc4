#include "examine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "pass.h"
#include "records.h"

namespace {

// What a file holds is told by the bytes that reach the text. Text never
// holds a NUL, and an old record does unless both its fields fill their
// widths, so an old file is almost always told by its first record; only a
// text, or records that fill their fields, are read to the end. A file
// without a NUL is never taken for records, as converting a text would
// forge its lines.
enum class layout { text, records };

// Off the stack, which may be small: the pieces after a file's first.
char text_piece[PASS_PIECE];

// Reads the `size` bytes of a file as examined, its first piece into
// `room` (which `start` then gives), and tells its layout. Where `presume`
// is set, a file whose first piece holds no NUL is taken for text without
// reading on (`presumed`): the caller compares it whole anyway. A first
// record with no NUL and a line feed (`starts_as_text`) is a text's first
// line, as two full-width fields holding a line feed are no record anyone
// wrote.
bool read_layout(int fd, off_t size, bool presume, char *room, read_start &start, layout &found,
                 bool &starts_as_text, bool &presumed)
{
    presumed = false;
    for (off_t offset = 0;;) {
        size_t want = size_t(std::min<off_t>(size - offset, off_t(PASS_PIECE)));
        char *piece = offset == 0 ? room : text_piece;
        ssize_t count = want == 0 ? 0 : read_fully(fd, piece, want, offset);
        if (count < 0)
            return false;
        if (offset == 0) {
            start = {room, size_t(count)};
            size_t first = std::min(size_t(count), size_t(OLD_RECORD_SIZE));
            starts_as_text = std::memchr(room, '\0', first) == nullptr &&
                             std::memchr(room, '\n', first) != nullptr;
        }
        if (std::memchr(piece, '\0', size_t(count)) != nullptr) {
            found = layout::records;
            return true;
        }
        offset += count;
        if (size_t(count) < want || offset >= size || presume) {
            found = layout::text;
            presumed = offset < size && size_t(count) == want;
            return true;
        }
    }
}

// What the backup name holds, told as a database's is; its bytes are not
// kept.
bool read_backup_layout(const desc_names &names, const desc_examination &examination, layout &found,
                        bool &starts_as_text, desc_result &result)
{
    read_start ignored;
    bool never_presumed = false;
    return read_layout(examination.backup.get(), examination.backup_status.st_size, false,
                       text_piece, ignored, found, starts_as_text, never_presumed) ||
           fail(result, names.backup.message_path, desc_message::cannot_read, errno);
}

// Whether the backup name holds exactly the database's conversion, as a
// revert killed before its end leaves it.
answer holds_its_text(const desc_names &names, desc_examination &examination, desc_result &result)
{
    layout backup_layout = layout::records;
    bool starts_as_text = false;
    if (!read_backup_layout(names, examination, backup_layout, starts_as_text, result))
        return answer::failed;
    if (backup_layout != layout::text)
        return answer::no;
    pass_outcome outcome;
    if (!pass_over_records({examination.database.get(), &names.database,
                            &examination.database_status, examination.database_start},
                           {{}, {}, {examination.backup.get(), &names.backup}}, outcome, result))
        return answer::failed;
    return outcome.text_matches && outcome.text_size == examination.backup_status.st_size &&
                   outcome.line_feed.field == desc_field::none
               ? answer::yes
               : answer::no;
}

// Whether the database is the backup's text with some of its bytes zeroed,
// as a crash leaves a text: every byte that is not NUL is the one the
// backup's conversion has at its offset, and any beyond that text are NUL.
answer is_its_zeroed_text(const desc_names &names, desc_examination &examination,
                          desc_result &result)
{
    pass_targets to = {{}, {}, {examination.database.get(), &names.database}, match::zeroed};
    pass_outcome outcome;
    if (!pass_over_records({examination.backup.get(), &names.backup, &examination.backup_status},
                           to, outcome, result))
        return answer::failed;
    bool zeroed = outcome.text_matches;
    if (zeroed && outcome.text_size < examination.database_status.st_size &&
        !holds_only_nul_from(examination.database.get(), outcome.text_size, zeroed)) {
        fail(result, names.database.message_path, desc_message::cannot_read, errno);
        return answer::failed;
    }
    return zeroed ? answer::yes : answer::no;
}

// Of a backup of the database's owner: a copy of the database that its
// owner put back is its old file, and so is the start of a copy that a run
// killed while making it left beside its temporary file, or its text that a
// killed revert left; else it is another file.
desc_situation examine_own_backup(const desc_names &names, desc_examination &examination,
                                  desc_result &result)
{
    switch (holds_its_text(names, examination, result)) {
    case answer::yes:
        return desc_situation::revert_interrupted;
    case answer::no:
        break;
    case answer::failed:
        return desc_situation::not_convertible;
    }
    bool starts = false, all = false;
    if (!is_start_of(examination.database.get(), examination.backup.get(), starts, all)) {
        fail(result, names.backup.message_path, desc_message::cannot_read, errno);
        return desc_situation::not_convertible;
    }
    if (all)
        return desc_situation::backup_copied_back;
    if (starts && examination.temp().present)
        return desc_situation::interrupted_copy;
    return desc_situation::backup_in_the_way;
}

// A database holding a NUL beside a backup that is another file: its old
// file, as above, or its own text that a crash zeroed in places; other
// bytes are records beside a file in the way of their backup. A file of
// another owner is none of the database's own, and one that cannot be read
// is in the way, whatever the reason.
desc_situation examine_other_backup(int directory, const desc_names &names,
                                    desc_examination &examination, desc_result &result)
{
    examination.backup.reset(
        open_regular_file(directory, names.backup.name, examination.backup_status));
    if (!examination.backup.is_open())
        return desc_situation::backup_in_the_way;
    bool owns = examination.backup_status.st_uid == examination.database_status.st_uid;
    desc_situation situation =
        owns ? examine_own_backup(names, examination, result) : desc_situation::backup_in_the_way;
    if (situation != desc_situation::backup_in_the_way)
        return situation;
    switch (is_its_zeroed_text(names, examination, result)) {
    case answer::yes:
        return desc_situation::damaged_text_beside_backup;
    case answer::no:
        return situation;
    case answer::failed:
        break;
    }
    return desc_situation::not_convertible;
}

// A database with bytes in it: text, or beside a backup, whatever has the
// backup name; else records.
desc_situation examine_old_or_text(int directory, const desc_names &names,
                                   desc_examination &examination, bool presume_text, char *room,
                                   desc_result &result)
{
    layout found = layout::records;
    bool starts_as_text = false;
    if (!read_layout(examination.database.get(), examination.database_status.st_size, presume_text,
                     room, examination.database_start, found, starts_as_text,
                     examination.text_presumed)) {
        fail(result, names.database.message_path, desc_message::cannot_read, errno);
        return desc_situation::not_convertible;
    }
    if (found == layout::text)
        return examination.has_backup ? desc_situation::text_with_backup
                                      : desc_situation::text_without_backup;
    if (!examination.has_backup)
        return starts_as_text ? desc_situation::damaged_text : desc_situation::old_without_backup;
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
    // A text under the backup name, as a revert that failed keeps it there,
    // is no old file to rebuild from or to put back, nor one a NUL damaged
    // further on, told as a database's is.
    layout found = layout::records;
    bool starts_as_text = false;
    if (!read_backup_layout(names, examination, found, starts_as_text, result))
        return desc_situation::not_convertible;
    bool text = found == layout::text || starts_as_text;
    return text && examination.backup_status.st_size > 0 ? desc_situation::text_under_backup_name
                                                         : desc_situation::rebuild_from_backup;
}

// The status of a name the read of the directory listed; it may have gone
// since.
bool look_up_listed(int directory, const desc_name &name, bool listed, struct stat &status,
                    bool &present, desc_result &result)
{
    present = false;
    return !listed || look_up(directory, name.name, status, present) ||
           fail(result, name.message_path, desc_message::cannot_examine, errno);
}

// A file that may keep a leftover's bytes.
struct candidate {
    const desc_name *name;
    const fd_holder *fd;
    const struct stat *status;
};

// Whether the leftover is the start of the text of `from`'s records.
answer starts_its_text(const candidate &from, const desc_name &name, desc_leftover &left,
                       desc_result &result)
{
    pass_outcome outcome;
    if (!pass_over_records({from.fd->get(), from.name, from.status},
                           {{}, {}, {left.held.get(), &name, &left.status}, match::start}, outcome,
                           result))
        return answer::failed;
    return outcome.text_matches && outcome.text_size >= left.status.st_size ? answer::yes
                                                                            : answer::no;
}

// Whose bytes a leftover holds, so that it may go: a second name of the
// database or the backup, the start of one's bytes, or the start of one's
// text. A file that cannot be read is not shown to be one of them.
bool find_keeper(int directory, const desc_names &names, desc_examination &examination,
                 desc_leftover &left, desc_result &result)
{
    const desc_name &name = *left.name;
    if (!left.present || !S_ISREG(left.status.st_mode))
        return true;
    left.held.reset(open_regular_file(directory, name.name, left.status));
    if (!left.held.is_open())
        return true;
    left.own = left.status.st_size == 0;
    if (examination.has_backup && !examination.backup.is_open())
        examination.backup.reset(
            open_regular_file(directory, names.backup.name, examination.backup_status));
    const candidate candidates[] = {
        {&names.database, &examination.database, &examination.database_status},
        {&names.backup, &examination.backup, &examination.backup_status}};
    const sameness hows[] = {sameness::same_file, sameness::unwritten};
    for (sameness how : hows) {
        for (const candidate &c : candidates) {
            if (left.own || !c.fd->is_open())
                continue;
            bool starts = false, all = false;
            if (how == sameness::same_file)
                starts = is_same_file(*c.status, left.status);
            else if (!is_start_of(c.fd->get(), left.held.get(), starts, all))
                return fail(result, name.message_path, desc_message::cannot_read, errno);
            answer text = starts || how == sameness::same_file
                              ? answer::no
                              : starts_its_text(c, name, left, result);
            if (text == answer::failed)
                return false;
            left.own = starts || text == answer::yes;
            left.kept_by = {c.name, {true, *c.status, c.fd->get()}, how};
        }
    }
    if (!left.own)
        left.kept_by = {};
    return true;
}

} // namespace

fd_holder open_regular(int directory, const desc_name &file, struct stat &status, bool *present,
                       desc_result &result)
{
    fd_holder fd(open_to_read(directory, file.name));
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

bool examine_desc_file(int directory, const desc_names &names, const desc_listing &listing,
                       bool presume_text, char (&room)[PASS_PIECE], desc_examination &examination,
                       desc_result &result)
{
    const struct {
        const desc_name *name;
        bool listed;
        desc_message fails;
    } leftover_names[DESC_LEFTOVERS] = {
        {&listing.left_aside, listing.left_aside.name[0] != '\0',
         desc_message::cannot_remove_leftover_temp},
        {&names.temp, listing.temp, desc_message::cannot_remove_leftover_temp},
        {&names.copy, listing.copy, desc_message::cannot_remove_leftover_copy}};
    if (!look_up_listed(directory, names.backup, listing.backup, examination.backup_status,
                        examination.has_backup, result))
        return false;
    for (int i = 0; i < DESC_LEFTOVERS; ++i) {
        desc_leftover &left = examination.leftovers[i];
        left.name = leftover_names[i].name;
        left.fails = leftover_names[i].fails;
        if (!look_up_listed(directory, *left.name, leftover_names[i].listed, left.status,
                            left.present, result))
            return false;
    }
    examination.database = open_regular(directory, names.database, examination.database_status,
                                        &examination.has_database, result);
    if (examination.has_database && !examination.database.is_open())
        return false;
    if (examination.has_database && examination.database_status.st_size > 0)
        examination.situation =
            examine_old_or_text(directory, names, examination, presume_text, room, result);
    else
        examination.situation = examine_empty_or_missing(directory, names, examination, result);
    if (examination.situation == desc_situation::not_convertible)
        return false;
    for (desc_leftover &left : examination.leftovers)
        if (!find_keeper(directory, names, examination, left, result))
            return false;
    return true;
}
