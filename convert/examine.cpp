#include "examine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

const char BACKUP_SUFFIX[] = "-1.3.0";
// A fixed name is enough: the work-directory lock keeps two runs apart, and a
// leftover of a killed run is known by it.
const char TEMP_SUFFIX[] = ".desc_convert-tmp";

bool join(char *out, const char *path, const char *suffix)
{
    int length = std::snprintf(out, PATH_MAX, "%s%s", path, suffix);
    return length >= 0 && length < PATH_MAX;
}

bool build_name(desc_name &file, const char *database_path, const char *suffix)
{
    const char *slash = std::strrchr(database_path, '/');
    const char *name = slash != nullptr ? slash + 1 : database_path;
    return join(file.path, database_path, suffix) && join(file.name, name, suffix);
}

// Text this program writes never holds a NUL and ends in a line feed. Every
// well-formed record holds a NUL, so an old file is almost always told by
// its first record; only a text, or records that fill their fields, are read
// to the end.
bool holds_only_text(int fd, bool &text)
{
    char piece[64 * 1024];
    char last = '\0';
    size_t want = OLD_RECORD_SIZE;
    for (off_t offset = 0;; offset += off_t(want), want = sizeof piece) {
        ssize_t count = read_fully(fd, piece, want, offset);
        if (count < 0)
            return false;
        if (std::memchr(piece, '\0', size_t(count)) != nullptr) {
            text = false;
            return true;
        }
        if (count > 0)
            last = piece[count - 1];
        if (size_t(count) < want) {
            text = last == '\n';
            return true;
        }
    }
}

// An old database beside a backup that is another file: a copy of it that
// an administrator put back is no obstacle, and neither is the start of a
// copy that a run killed while making it left beside its temporary file;
// other bytes are.
void examine_other_backup(int directory, const desc_names &names, desc_examination &examination,
                          desc_result &result)
{
    desc_result scratch; // a backup that cannot be read is in the way, whatever the reason
    bool begins = false, same = false;
    if (open_regular(directory, names.backup, examination.backup, examination.backup_status,
                     nullptr, scratch) &&
        !begins_with(examination.database.get(), examination.backup.get(), begins, same)) {
        add_failure(result, names.backup.path, "cannot read", errno);
        return;
    }
    if (same) {
        examination.situation = desc_situation::backup_copied_back;
    } else if (begins && examination.temp_left) {
        examination.situation = desc_situation::interrupted_copy;
    } else {
        add_failure(result, names.backup.path, "another file already has the backup name", 0);
        examination.situation = desc_situation::backup_in_the_way;
    }
}

} // namespace

bool build_names(desc_names &names, const char *database_path)
{
    return build_name(names.database, database_path, "") &&
           build_name(names.backup, database_path, BACKUP_SUFFIX) &&
           build_name(names.temp, database_path, TEMP_SUFFIX);
}

void add_failure(desc_result &result, const char *path, const char *what, int error,
                 unsigned long long record)
{
    if (result.failures == DESC_FAILURES_MAX)
        return;
    desc_failure &failure = result.failure[result.failures++];
    std::snprintf(failure.path, sizeof failure.path, "%s", path);
    failure.what = what;
    failure.error = error;
    failure.record = record;
}

bool open_regular(int directory, const desc_name &file, fd_holder &fd, struct stat &status,
                  bool *present, desc_result &result)
{
    fd.reset(::openat(directory, file.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (present != nullptr) {
        *present = fd.is_open() || errno != ENOENT;
        if (!*present)
            return true;
    }
    if (!fd.is_open() && errno == ELOOP) {
        add_failure(result, file.path, "not a regular file", 0);
        return false;
    }
    if (!fd.is_open()) {
        add_failure(result, file.path, "cannot open", errno);
        return false;
    }
    if (::fstat(fd.get(), &status) != 0) {
        add_failure(result, file.path, "cannot examine", errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        add_failure(result, file.path, "not a regular file", 0);
        fd.reset(-1);
        return false;
    }
    return true;
}

void examine_desc_file(int directory, const desc_names &names, desc_examination &examination,
                       desc_result &result)
{
    examination.situation = desc_situation::not_convertible;
    struct stat backup_entry, temp_entry;
    bool has_backup = false, has_database = false;
    if (!look_up(directory, names.backup.name, backup_entry, has_backup)) {
        add_failure(result, names.backup.path, "cannot examine", errno);
        return;
    }
    if (!look_up(directory, names.temp.name, temp_entry, examination.temp_left)) {
        add_failure(result, names.temp.path, "cannot examine", errno);
        return;
    }
    if (!open_regular(directory, names.database, examination.database, examination.database_status,
                      &has_database, result))
        return;

    if (has_database && examination.database_status.st_size > 0) {
        bool text = false;
        if (!holds_only_text(examination.database.get(), text)) {
            add_failure(result, names.database.path, "cannot read", errno);
            return;
        }
        if (text)
            examination.situation =
                has_backup ? desc_situation::text_with_backup : desc_situation::text_without_backup;
        else if (!has_backup)
            examination.situation = desc_situation::old_without_backup;
        else if (is_same_file(backup_entry, examination.database_status))
            examination.situation = desc_situation::interrupted;
        else
            examine_other_backup(directory, names, examination, result);
        return;
    }
    // An empty or missing database: rebuild from a backup that an earlier
    // run made, or else start from what is there.
    if (has_backup) {
        if (open_regular(directory, names.backup, examination.backup, examination.backup_status,
                         nullptr, result))
            examination.situation = desc_situation::rebuild_from_backup;
        return;
    }
    examination.situation =
        has_database ? desc_situation::old_without_backup : desc_situation::nothing_there;
}
