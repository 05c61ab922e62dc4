#include "replace.h"

#include <cerrno>
#include <cstdio> // renameat
#include <fcntl.h>
#include <unistd.h>

#include "attributes.h"
#include "linux_calls.h"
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

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same inode, unwritten, and for a last look, unchanged.
bool is_as_seen(const struct stat &seen, const struct stat &now, look how)
{
    return is_same_file(seen, now) &&
           (how == look::same_file ||
            (has_same_size_and_time(seen, now) &&
             (how == look::unwritten || same_time(seen.st_ctim, now.st_ctim))));
}

// A look that fails is told; one that finds another file, here, is told as
// `changed` on the name `told` (the database, as a rule).
bool still_holds(int directory, const desc_name &name, const seen_file &file, look how,
                 const desc_name &told, desc_result &result)
{
    switch (look_at(directory, name, file, how, result)) {
    case name_holds::that_file:
        return true;
    case name_holds::another:
        return fail(result, told.message_path, desc_message::changed);
    case name_holds::unknown:
        break;
    }
    return false;
}

// A mount point stays where it is, whatever a rename asks.
bool fail_rename(const guarded_rename &rename, int error, desc_result &result)
{
    if (error == EBUSY || error == EXDEV)
        return fail(result, rename.to->message_path, desc_message::mount_point);
    return fail(result, rename.to->message_path, rename.what, error);
}

// How a rename with a flag went: a file system that refuses the flag leaves
// the plain rename to try.
enum class tried { done, failed, refused };

// What `to` holds after the rename must be the file put there; where it is
// another (a file another program renamed under `from` just before), the
// rename is taken back.
tried check_placed(const guarded_rename &rename, undo_list &undo, undo_step back)
{
    desc_result &result = undo.result();
    struct stat now;
    name_holds in =
        look_at(undo.directory(), *rename.to, rename.placed, look::unwritten, result, &now);
    if (in == name_holds::that_file) {
        back.side = {rename.to, now};
        return undo.add(back) ? tried::done : tried::failed;
    }
    if (in == name_holds::another)
        fail(result, rename.told->message_path, desc_message::changed);
    if (!rename_to_missing(undo.directory(), *rename.to, *rename.from))
        fail(result, rename.to->message_path, rename.undo_what, errno);
    return tried::failed;
}

// A missing name is taken only where it is still missing.
tried take_missing_name(const guarded_rename &rename, undo_list &undo)
{
    int directory = undo.directory();
    if (::renameat2(directory, rename.from->name, directory, rename.to->name, RENAME_NOREPLACE) ==
        0)
        return check_placed(rename, undo,
                            {undo_kind::rename_back, {}, {rename.from, {}}, -1, rename.undo_what});
    int error = errno;
    if (flags_refused(error))
        return tried::refused;
    if (error == EEXIST)
        fail(undo.result(), rename.told->message_path, desc_message::changed);
    else
        fail_rename(rename, error, undo.result());
    return tried::failed;
}

// The exchange is its own last look at what it replaces: what comes out is
// compared with what was seen, and the name it writes with the file meant
// for it. Either one changed, they go back.
tried exchange_as_seen(const guarded_rename &rename, undo_list &undo, seen_file &came_out)
{
    int directory = undo.directory();
    desc_result &result = undo.result();
    // Look last: an edit in place is seen only here, by its change time,
    // which the exchange itself moves.
    if (!still_holds(directory, *rename.to, rename.replaced, look::unchanged, *rename.told, result))
        return tried::failed;
    if (!exchange(directory, *rename.from, *rename.to)) {
        int error = errno;
        if (flags_refused(error))
            return tried::refused;
        fail_rename(rename, error, result);
        return tried::failed;
    }
    struct stat in_now, out_now;
    name_holds in = look_at(directory, *rename.to, rename.placed, look::unwritten, result, &in_now);
    name_holds out =
        look_at(directory, *rename.from, rename.replaced, look::unwritten, result, &out_now);
    if (in == name_holds::that_file && out == name_holds::that_file) {
        came_out = {true, out_now, rename.replaced.held};
        return undo.add({undo_kind::exchange_back,
                         {rename.to, in_now},
                         {rename.from, out_now},
                         -1,
                         rename.undo_what})
                   ? tried::done
                   : tried::failed;
    }
    if (in == name_holds::another || out == name_holds::another)
        fail(result, rename.told->message_path, desc_message::changed);
    if (!exchange(directory, *rename.from, *rename.to))
        fail(result, rename.to->message_path, rename.undo_what, errno);
    return tried::failed;
}

// The plain rename of a file system without the flags: the looks just
// before are the last, at what goes and at what is replaced. Undoing it
// writes the replaced file's bytes back, or renames back where nothing was.
bool rename_plainly(const guarded_rename &rename, undo_list &undo, seen_file &came_out)
{
    int directory = undo.directory();
    desc_result &result = undo.result();
    if (!still_holds(directory, *rename.from, rename.placed, look::unwritten, *rename.told,
                     result) ||
        !still_holds(directory, *rename.to, rename.replaced, look::unchanged, *rename.told, result))
        return false;
    if (::renameat(directory, rename.from->name, directory, rename.to->name) != 0)
        return fail_rename(rename, errno, result);
    // The looks were the last: the file that went is the one looked at, as
    // it was but for the change time, which the undo's look leaves aside.
    // Undone, it goes back first, and the replaced file's bytes then fill
    // the name again.
    came_out = {};
    if (rename.replaced.present && rename.spare != nullptr &&
        !undo.add({undo_kind::write_back,
                   {rename.to, {}},
                   {rename.spare, {}},
                   rename.replaced.held,
                   rename.undo_what}))
        return false;
    return undo.add({undo_kind::rename_back,
                     {rename.to, rename.placed.status},
                     {rename.from, {}},
                     -1,
                     rename.undo_what});
}

// Writes the bytes of `from` under the missing `name` by way of the new file
// `via`, with the owner, mode, attributes and times of `from`, and flushes
// them. Reports as the system does.
bool write_back(int directory, int from, const desc_name &via, const desc_name &name)
{
    fd_holder back(::openat(directory, via.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat status {};
    struct stat made {};
    if (!back.is_open())
        return false;
    bool written = ::fstat(back.get(), &made) == 0 && clear_attributes(back.get()) &&
                   ::fstat(from, &status) == 0 && copy_bytes(from, back.get());
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    written = written && give_owner_and_mode(back.get(), made, status) &&
              copy_attributes(from, back.get()) && ::futimens(back.get(), times) == 0 &&
              ::fsync(back.get()) == 0 && close_written(back) &&
              rename_to_missing(directory, via, name);
    // A half-written file goes; where even that fails, the next run removes
    // it as a leftover of its name, and the failure told is the write's.
    if (!written) {
        int error = errno;
        (void)::unlinkat(directory, via.name, 0);
        errno = error;
    }
    return written;
}

} // namespace

name_holds look_at(int directory, const desc_name &name, const seen_file &file, look how,
                   desc_result &result, struct stat *now)
{
    struct stat status;
    bool present = false;
    if (!look_up(directory, name.name, status, present)) {
        fail(result, name.message_path, desc_message::cannot_examine, errno);
        return name_holds::unknown;
    }
    if (now != nullptr && present)
        *now = status;
    if (present != file.present)
        return name_holds::another;
    if (!present)
        return name_holds::that_file;
    if (is_same_file(file.status, status))
        return is_as_seen(file.status, status, how) ? name_holds::that_file : name_holds::another;
    if (!has_same_size_and_time(file.status, status) || file.held < 0)
        return name_holds::another;
    fd_holder now_fd = open_to_compare(directory, name);
    if (!now_fd.is_open())
        return name_holds::another;
    bool starts = false, all = false;
    if (!is_start_of(file.held, now_fd.get(), starts, all)) {
        fail(result, name.message_path, desc_message::cannot_read, errno);
        return name_holds::unknown;
    }
    return all ? name_holds::that_file : name_holds::another;
}

void undo_list::start(int directory, desc_result &result)
{
    directory_ = directory;
    result_ = &result;
    count_ = 0;
    left_alone_ = nullptr;
}

bool undo_list::add(const undo_step &step)
{
    if (count_ == DESC_UNDO_STEPS_MAX)
        return fail(*result_, step.side.name->message_path, desc_message::too_many_steps);
    steps_[count_++] = step;
    return true;
}

void undo_list::forget(const desc_name &name)
{
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i)
        if (steps_[i].side.name != &name && steps_[i].other.name != &name)
            steps_[kept++] = steps_[i];
    count_ = kept;
}

namespace {

enum class undone { taken, failed, left_alone };

// Where a name no longer holds its file, the step is left alone.
undone looked_at(int directory, const desc_name &name, const seen_file &file, look how,
                 desc_result &result, const desc_name *&changed)
{
    switch (look_at(directory, name, file, how, result)) {
    case name_holds::that_file:
        return undone::taken;
    case name_holds::another:
        changed = &name;
        return undone::left_alone;
    case name_holds::unknown:
        break;
    }
    return undone::failed;
}

// A file the action made goes where its name still holds it; a name with
// nothing under it needs nothing.
undone take_back_removal(int directory, const undo_step &step, desc_result &result,
                         const desc_name *&changed)
{
    bool present = false;
    struct stat now;
    if (!look_up(directory, step.side.name->name, now, present))
        return undone::failed;
    if (!present)
        return undone::taken;
    undone looked = looked_at(directory, *step.side.name, {true, step.side.holds, step.fd},
                              look::same_file, result, changed);
    if (looked != undone::taken)
        return looked;
    return ::unlinkat(directory, step.side.name->name, 0) == 0 ? undone::taken : undone::failed;
}

undone take_back(int directory, const undo_step &step, desc_result &result,
                 const desc_name *&changed)
{
    switch (step.kind) {
    case undo_kind::remove:
        return take_back_removal(directory, step, result, changed);
    case undo_kind::write_back: {
        // The name is missing again once the file put there went back.
        undone looked = looked_at(directory, *step.side.name, {}, look::unwritten, result, changed);
        if (looked != undone::taken)
            return looked;
        return write_back(directory, step.fd, *step.other.name, *step.side.name) ? undone::taken
                                                                                 : undone::failed;
    }
    case undo_kind::rename_back:
    case undo_kind::exchange_back:
        break;
    }
    undone looked = looked_at(directory, *step.side.name, {true, step.side.holds}, look::unwritten,
                              result, changed);
    if (looked != undone::taken)
        return looked;
    if (step.kind == undo_kind::exchange_back) {
        looked = looked_at(directory, *step.other.name, {true, step.other.holds}, look::unwritten,
                           result, changed);
        if (looked != undone::taken)
            return looked;
        return exchange(directory, *step.side.name, *step.other.name) ? undone::taken
                                                                      : undone::failed;
    }
    if (rename_to_missing(directory, *step.side.name, *step.other.name))
        return undone::taken;
    if (errno != EEXIST)
        return undone::failed;
    changed = step.other.name;
    return undone::left_alone;
}

} // namespace

bool undo_list::replay()
{
    bool all = true;
    for (; count_ > 0; --count_) {
        const undo_step &step = steps_[count_ - 1];
        const desc_name *changed = nullptr;
        int failures_before = result_->failures + result_->untold;
        switch (take_back(directory_, step, *result_, changed)) {
        case undone::taken:
            continue;
        case undone::left_alone:
            fail(*result_, changed->message_path, desc_message::other_file_kept);
            left_alone_ = changed;
            count_ = 0;
            return false;
        case undone::failed:
            // A look that failed has told why; a call that failed has not.
            if (result_->failures + result_->untold == failures_before)
                fail(*result_, step.side.name->message_path, step.what, errno);
            all = false;
            // Names that no longer hold what the steps before expect stop
            // the replay; a removal that failed only leaves its file.
            if (step.kind != undo_kind::remove) {
                count_ = 0;
                return false;
            }
        }
    }
    return all;
}

bool replace_as_seen(const guarded_rename &rename, undo_list &undo, seen_file &came_out)
{
    came_out = {};
    tried first = rename.replaced.present ? exchange_as_seen(rename, undo, came_out)
                                          : take_missing_name(rename, undo);
    if (first != tried::refused)
        return first == tried::done;
    return rename_plainly(rename, undo, came_out);
}

bool remove_as_seen(int directory, const desc_name &name, const seen_file &file, look how,
                    desc_message what, desc_result &result, desc_message changed_what)
{
    switch (look_at(directory, name, file, how, result)) {
    case name_holds::that_file:
        return !file.present || ::unlinkat(directory, name.name, 0) == 0 ||
               fail(result, name.message_path, what, errno);
    case name_holds::another:
        return fail(result, name.message_path, changed_what);
    case name_holds::unknown:
        break;
    }
    return false;
}
