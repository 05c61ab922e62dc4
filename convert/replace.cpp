#include "replace.h"

#include <cerrno>
#include <cstdio> // renameat, renameat2
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "attributes.h"
#include "messages.h"
#include "safe_files.h"

namespace {

// A file system that knows neither flag of renameat2.
bool flags_refused(int error)
{
    return error == EINVAL || error == ENOSYS;
}

bool exchange(int directory, const desc_name &a, const desc_name &b)
{
    return ::renameat2(directory, a.name, directory, b.name, RENAME_EXCHANGE) == 0;
}

// Renames where the target must be missing; a file system without the flag
// has no way to say so, and renames plainly.
bool rename_to_missing(int directory, const desc_name &from, const desc_name &to)
{
    if (::renameat2(directory, from.name, directory, to.name, RENAME_NOREPLACE) == 0)
        return true;
    return flags_refused(errno) && ::renameat(directory, from.name, directory, to.name) == 0;
}

fd_holder open_to_compare(int directory, const desc_name &name)
{
    return fd_holder(
        ::openat(directory, name.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// What came out of an exchange under `name`: the file seen there, or another.
bool came_out_as_seen(int directory, const desc_name &name, const seen_file &seen, int held,
                      bool &same)
{
    struct stat out;
    if (::fstatat(directory, name.name, &out, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    fd_holder out_fd;
    if (!is_same_file(seen.status, out))
        out_fd = open_to_compare(directory, name);
    return is_seen_file(seen.status, held, out, out_fd.get(), same);
}

// A mount point stays where it is, whatever a rename asks.
void tell_rename_failure(const desc_name &to, const char *what, int error, desc_result &result)
{
    if (error == EBUSY || error == EXDEV)
        add_failure(result, to.message_path, desc_message::mount_point, 0);
    else
        add_failure(result, to.message_path, what, error);
}

bool put_back_exchanged(int directory, const desc_name &from, const desc_name &to, const char *what,
                        desc_result &result)
{
    if (exchange(directory, from, to))
        return true;
    add_failure(result, to.message_path, what, errno);
    return false;
}

} // namespace

bool is_seen_file(const struct stat &seen, int held, const struct stat &now, int now_fd, bool &same)
{
    same = has_same_size_and_time(seen, now);
    if (!same || is_same_file(seen, now))
        return true;
    same = false;
    if (held < 0 || now_fd < 0)
        return true;
    bool starts = false;
    return is_start_of(held, now_fd, starts, same);
}

bool still_as_seen(int directory, const desc_name &name, const seen_file &seen, int held,
                   bool &same, desc_result &result)
{
    struct stat now;
    bool present = false;
    if (!look_up(directory, name.name, now, present)) {
        add_failure(result, name.message_path, desc_message::cannot_examine, errno);
        return false;
    }
    same = present == seen.present;
    if (!same || !present)
        return true;
    if (is_same_file(seen.status, now)) {
        same = is_unchanged(seen.status, now);
        return true;
    }
    fd_holder now_fd = open_to_compare(directory, name);
    if (!is_seen_file(seen.status, held, now, now_fd.get(), same)) {
        add_failure(result, name.message_path, desc_message::cannot_read, errno);
        return false;
    }
    return true;
}

void undo_list::add(const undo_step &step)
{
    // Each action asserts at compile time that its steps fit.
    if (count_ == DESC_UNDO_STEPS_MAX)
        std::abort();
    steps_[count_++] = step;
}

void undo_list::keep_last()
{
    if (count_ > 0)
        --count_;
}

void undo_list::replay()
{
    for (; count_ > 0; --count_) {
        const undo_step &step = steps_[count_ - 1];
        bool undone = false;
        switch (step.kind) {
        case undo_kind::remove:
            undone = ::unlinkat(directory_, step.name->name, 0) == 0;
            break;
        case undo_kind::rename:
            undone = rename_to_missing(directory_, *step.name, *step.other);
            break;
        case undo_kind::exchange:
            undone = exchange(directory_, *step.name, *step.other);
            break;
        case undo_kind::restore:
            undone = write_back(directory_, step.fd, *step.other, *step.name);
            break;
        }
        if (!undone)
            add_failure(*step.result, step.name->message_path, step.what, errno);
    }
}

bool write_back(int directory, int from, const desc_name &via, const desc_name &name)
{
    fd_holder back(::openat(directory, via.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat status {};
    if (!back.is_open())
        return false;
    bool written =
        clear_attributes(back.get()) && ::fstat(from, &status) == 0 && copy_bytes(from, back.get());
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    written = written && give_owner_and_mode(back.get(), status) &&
              copy_attributes(from, back.get()) && ::futimens(back.get(), times) == 0 &&
              ::fsync(back.get()) == 0 && close_written(back) &&
              ::renameat(directory, via.name, directory, name.name) == 0;
    // A half-written file goes; where even that fails, the next run removes
    // it as a leftover of its name, and the failure told is the write's.
    if (!written) {
        int error = errno;
        (void)::unlinkat(directory, via.name, 0);
        errno = error;
    }
    return written;
}

bool replace_if_as_seen(int directory, const desc_name &from, const desc_name &to,
                        const desc_name &spare, const seen_file &seen, int held, const char *what,
                        const char *undo_what, left_behind &left, undo_list &undo,
                        desc_result &result)
{
    left = left_behind::nothing;
    if (!seen.present) {
        if (::renameat2(directory, from.name, directory, to.name, RENAME_NOREPLACE) == 0) {
            undo.add({undo_kind::rename, &to, &from, -1, undo_what, &result});
            return true;
        }
        if (errno == EEXIST) {
            add_failure(result, to.message_path, desc_message::changed, 0);
            return false;
        }
        if (!flags_refused(errno)) {
            tell_rename_failure(to, what, errno, result);
            return false;
        }
    }
    // Look last: an edit in place is seen only here, by its change time,
    // which the rename itself moves.
    bool same = false;
    if (!still_as_seen(directory, to, seen, held, same, result))
        return false;
    if (!same) {
        add_failure(result, to.message_path, desc_message::changed, 0);
        return false;
    }
    if (seen.present && exchange(directory, from, to)) {
        if (!came_out_as_seen(directory, from, seen, held, same)) {
            add_failure(result, to.message_path, desc_message::cannot_examine, errno);
            put_back_exchanged(directory, from, to, undo_what, result);
            return false;
        }
        if (!same) {
            // Another program renamed its file in: it goes back.
            add_failure(result, to.message_path, desc_message::changed, 0);
            put_back_exchanged(directory, from, to, undo_what, result);
            return false;
        }
        undo.add({undo_kind::exchange, &to, &from, -1, undo_what, &result});
        left = left_behind::replaced_file;
        return true;
    }
    if (seen.present && !flags_refused(errno)) {
        tell_rename_failure(to, what, errno, result);
        return false;
    }
    // The plain rename of a file system without the flags; the look just
    // before was the last.
    if (::renameat(directory, from.name, directory, to.name) != 0) {
        tell_rename_failure(to, what, errno, result);
        return false;
    }
    if (seen.present)
        undo.add({undo_kind::restore, &to, &spare, held, undo_what, &result});
    undo.add({undo_kind::rename, &to, &from, -1, undo_what, &result});
    return true;
}
