#include "replace.h"

#include <cerrno>
#include <cstdio> // renameat
#include <fcntl.h>
#include <unistd.h>

#include "attributes.h"
#include "linux_calls.h"
#include "moments.h"
#include "safe_files.h"

namespace {

// A file system that knows neither flag of renameat2.
bool flags_refused(int error)
{
    return error == EINVAL || error == ENOSYS;
}

fd_holder open_to_compare(int directory, const desc_name &name)
{
    return fd_holder(
        ::openat(directory, name.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The same inode, unwritten, and for a last look, unchanged.
bool is_as_seen(const struct stat &seen, const struct stat &now, look how)
{
    return is_same_file(seen, now) &&
           (how == look::same_file ||
            (has_same_size_and_time(seen, now) &&
             (how == look::unwritten || same_time(seen.st_ctim, now.st_ctim))));
}

// A mount point stays where it is, whatever a rename asks.
void fail_rename(const guarded_rename &rename, int error, desc_result &result)
{
    if (error == EBUSY || error == EXDEV)
        fail(result, rename.to->message_path, desc_message::mount_point);
    else
        fail(result, rename.to->message_path, rename.what, error);
}

// The act itself: an exchange, or a move to a missing name, or where the
// file system refuses both flags, a plain rename. `plain` tells which.
bool act(int directory, const guarded_rename &rename, bool &plain)
{
    const char *from = rename.from->name, *to = rename.to->name;
    unsigned flags = rename.replaced.present ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    plain = false;
    if (::renameat2(directory, from, directory, to, flags) == 0)
        return true;
    if (!flags_refused(errno))
        return false;
    plain = true;
    return ::renameat(directory, from, directory, to) == 0;
}

// Whether the file a descriptor holds is unwritten since it was seen.
answer is_unwritten(const seen_file &file, const desc_name &name, desc_result &result)
{
    struct stat now;
    if (file.held < 0)
        return answer::yes;
    if (::fstat(file.held, &now) != 0) {
        fail(result, name.message_path, desc_message::cannot_examine, errno);
        return answer::failed;
    }
    return has_same_size_and_time(file.status, now) ? answer::yes : answer::no;
}

// Both names, then the act, then both names again. Where another program's
// file came out, it goes back where `puts_back` says so: the way back is
// the same rename, once, and never puts back in its turn.
answer rename_guarded(int directory, const guarded_rename &rename, bool puts_back,
                      desc_result &result, renamed &done)
{
    done = {};
    // Look last: an edit in place is seen only here, by its change time,
    // which the act itself moves.
    answer in = look_at(directory, *rename.from, rename.placed, rename.how, result);
    answer out = in == answer::yes
                     ? look_at(directory, *rename.to, rename.replaced, rename.how, result)
                     : in;
    if (out != answer::yes) {
        done.other = in != answer::yes ? rename.from : rename.to;
        return out;
    }
    moment("rename");
    bool plain = false;
    if (!act(directory, rename, plain)) {
        // A name that had to be missing was taken just before, or one that
        // was there went.
        if ((errno == EEXIST && !rename.replaced.present) || errno == ENOENT) {
            done.other = errno == EEXIST ? rename.to : rename.from;
            return answer::no;
        }
        fail_rename(rename, errno, result);
        return answer::failed;
    }
    done.acted = true;
    moment("renamed");
    // `to` must hold the file put there, and what came out must be the file
    // seen; a plain rename's replaced file has no name left, only its holder.
    // Where a look fails, the files are taken to be where the act put them,
    // for the way back to look at again.
    done.went_in = rename.placed;
    done.came_out = rename.replaced;
    done.came_out.present = rename.replaced.present && !plain;
    in = look_at(directory, *rename.to, rename.placed, look::unwritten, result, &done.went_in);
    done.went_in.held = rename.placed.held;
    out = answer::yes;
    if (rename.replaced.present && !plain) {
        out = look_at(directory, *rename.from, rename.replaced, look::unwritten, result,
                      &done.came_out);
        done.came_out.held = rename.replaced.held;
    }
    done.went_in_as_meant = in == answer::yes;
    done.came_out_as_seen = out == answer::yes && rename.replaced.present && !plain;
    // The file a plain rename replaced, written in that moment, comes back
    // by the way back.
    if (rename.replaced.present && plain) {
        answer unwritten = is_unwritten(rename.replaced, *rename.to, result);
        if (unwritten == answer::failed)
            return answer::failed;
        done.replaced_written = unwritten == answer::no;
    }
    if (in == answer::failed || out == answer::failed)
        return answer::failed;
    if (in == answer::no || out == answer::no)
        done.other = rename.to;
    // Put under `to` before the act, it came out: it goes back there. Put
    // there after the act, it stays.
    if (in == answer::yes && out == answer::no && puts_back && !plain) {
        renamed back;
        rename_guarded(directory,
                       {rename.to, done.went_in, rename.from, done.came_out, nullptr, rename.what,
                        look::unwritten},
                       false, result, back);
    }
    return in == answer::yes && out == answer::yes && !done.replaced_written ? answer::yes
                                                                             : answer::no;
}

// A name that must be missing is taken only where it still is; where the
// file system refuses the flag, a look just before a plain rename.
bool move_to_missing(int directory, const desc_name &from, const desc_name &to)
{
    if (::renameat2(directory, from.name, directory, to.name, RENAME_NOREPLACE) == 0)
        return true;
    struct stat status;
    bool present = true;
    if (!flags_refused(errno) || !look_up(directory, to.name, status, present))
        return false;
    errno = EEXIST;
    return !present && ::renameat(directory, from.name, directory, to.name) == 0;
}

// Whether the file under `whole` starts with every byte of the file `part`
// holds, or is that very file; a file that cannot be opened keeps nothing.
answer starts_with_bytes_of(int directory, const desc_name &whole, int part, desc_result &result)
{
    fd_holder whole_fd = open_to_compare(directory, whole);
    struct stat whole_status, part_status;
    bool starts = false, all = false;
    if (!whole_fd.is_open())
        return answer::no;
    if (::fstat(whole_fd.get(), &whole_status) == 0 && ::fstat(part, &part_status) == 0 &&
        is_same_file(whole_status, part_status))
        return answer::yes;
    if (!is_start_of(whole_fd.get(), part, starts, all)) {
        fail(result, whole.message_path, desc_message::cannot_read, errno);
        return answer::failed;
    }
    return starts ? answer::yes : answer::no;
}

// Whether the keeper still keeps the bytes of the file `held` holds.
answer still_kept(int directory, const keeper &kept, int held, desc_result &result)
{
    if (kept.name == nullptr)
        return answer::yes;
    if (kept.by_bytes)
        return held < 0 ? answer::no : starts_with_bytes_of(directory, *kept.name, held, result);
    return look_at(directory, *kept.name, kept.file, kept.how, result);
}

// A name that holds another than the removal's file: the file itself,
// written since, or another program's.
void tell_other(const guarded_removal &removal, const desc_name &name, const seen_file &now,
                desc_result &result)
{
    if (now.present && is_same_file(now.status, removal.file.status))
        fail(result, removal.told->message_path, removal.written_what);
    else
        fail(result, name.message_path, desc_message::other_file_kept);
}

// Aside, the file must be the one looked at, unwritten, and still kept.
answer looks_aside(int directory, const guarded_removal &removal, int held, desc_result &result)
{
    const desc_name &gone = *removal.aside;
    look how = removal.how == look::same_file ? look::same_file : look::unwritten;
    seen_file now;
    answer moved = look_at(directory, gone, {true, removal.file.status, held}, how, result, &now);
    if (moved == answer::no)
        tell_other(removal, *removal.name, now, result);
    if (moved != answer::yes)
        return moved;
    answer keeps = still_kept(directory, removal.kept_by, held, result);
    if (keeps == answer::no)
        fail(result, removal.name->message_path, removal.kept_what);
    return keeps;
}

} // namespace

answer look_after_removal(int directory, const guarded_removal &removal, int held,
                          desc_result &result)
{
    const desc_name &name = *removal.name;
    struct stat now;
    if (held < 0)
        return answer::yes;
    if (::fstat(held, &now) != 0) {
        fail(result, name.message_path, desc_message::cannot_examine, errno);
        return answer::failed;
    }
    // A file the action made holds what it wrote since it was made.
    bool written =
        removal.how != look::same_file && !has_same_size_and_time(removal.file.status, now);
    bool unnamed = now.st_nlink == 0;
    // Unnamed, it is kept only by a file that holds its bytes too: a second
    // name of it is gone with its last.
    const keeper &keeper = removal.kept_by;
    bool second_name = keeper.name != nullptr && !keeper.by_bytes &&
                       is_same_file(keeper.file.status, removal.file.status);
    answer kept = !unnamed      ? answer::yes
                  : second_name ? answer::no
                                : still_kept(directory, keeper, held, result);
    if (kept == answer::failed)
        return answer::failed;
    if (unnamed && (written || kept == answer::no)) {
        // A second name that went takes the bytes back, where it is free,
        // so that they are where they were kept; the message says where.
        const desc_name &back_to = second_name ? *keeper.name : name;
        const desc_name *there = write_back(directory, held, *removal.aside, back_to);
        if (there == nullptr) {
            fail(result, back_to.message_path, desc_message::cannot_write_back, errno);
            return answer::failed;
        }
        if (written)
            fail(result, (there == &name ? *removal.told : *there).message_path,
                 removal.written_what);
        else
            fail(result, there->message_path, removal.kept_what);
        return answer::no;
    }
    if (written) {
        fail(result, removal.told->message_path, removal.written_what);
        return answer::no;
    }
    return answer::yes;
}

answer look_at(int directory, const desc_name &name, const seen_file &file, look how,
               desc_result &result, seen_file *now)
{
    seen_file there;
    if (!look_up(directory, name.name, there.status, there.present)) {
        fail(result, name.message_path, desc_message::cannot_examine, errno);
        return answer::failed;
    }
    if (now != nullptr)
        *now = there;
    if (there.present != file.present)
        return answer::no;
    if (!there.present)
        return answer::yes;
    if (is_same_file(file.status, there.status))
        return is_as_seen(file.status, there.status, how) ? answer::yes : answer::no;
    if (!has_same_size_and_time(file.status, there.status) || file.held < 0)
        return answer::no;
    fd_holder now_fd = open_to_compare(directory, name);
    if (!now_fd.is_open())
        return answer::no;
    bool starts = false, all = false;
    if (!is_start_of(file.held, now_fd.get(), starts, all)) {
        fail(result, name.message_path, desc_message::cannot_read, errno);
        return answer::failed;
    }
    return all ? answer::yes : answer::no;
}

bool holds_as_seen(int directory, const desc_name &name, const seen_file &file, look how,
                   const desc_name &told, desc_message other, desc_result &result)
{
    switch (look_at(directory, name, file, how, result)) {
    case answer::yes:
        return true;
    case answer::no:
        return fail(result, told.message_path, other);
    case answer::failed:
        break;
    }
    return false;
}

answer rename_as_seen(int directory, const guarded_rename &rename, desc_result &result,
                      renamed &done)
{
    return rename_guarded(directory, rename, true, result, done);
}

bool needs_way_back(answer renamed_as_seen, const renamed &done)
{
    return done.acted && (renamed_as_seen != answer::no || done.replaced_written);
}

answer remove_as_seen(int directory, const guarded_removal &removal, desc_result &result)
{
    const desc_name &name = *removal.name;
    seen_file now;
    answer there = look_at(directory, name, removal.file, removal.how, result, &now);
    if (there == answer::no)
        tell_other(removal, name, now, result);
    if (there != answer::yes || !removal.file.present)
        return there;
    // Held, so that what becomes of it once unlinked can be seen.
    fd_holder own;
    int held = removal.file.held;
    if (held < 0) {
        own = open_to_compare(directory, name);
        held = own.get();
    }
    answer keeps = still_kept(directory, removal.kept_by, held, result);
    if (keeps == answer::no)
        fail(result, name.message_path, removal.kept_what);
    if (keeps != answer::yes)
        return keeps;
    moment("remove");
    // A file under the aside name itself has no name to go to first.
    bool aside = removal.aside != &name;
    if (aside && !move_to_missing(directory, name, *removal.aside)) {
        // Gone from its name, or another file under the aside name: either
        // stays where it is.
        if (errno == ENOENT || errno == EEXIST) {
            fail(result, (errno == ENOENT ? name : *removal.aside).message_path,
                 desc_message::other_file_kept);
            return answer::no;
        }
        fail(result, name.message_path, removal.what, errno);
        return answer::failed;
    }
    const desc_name &gone = aside ? *removal.aside : name;
    if (aside) {
        answer as_seen = looks_aside(directory, removal, held, result);
        if (as_seen != answer::yes) {
            // It goes back, where its name is still free.
            if (!move_to_missing(directory, gone, name))
                fail(result, gone.message_path, desc_message::other_file_kept);
            return as_seen;
        }
    }
    moment("unlink");
    // Gone from the aside name already, by another program's hand, it is
    // looked at as if unlinked here.
    if (::unlinkat(directory, gone.name, 0) != 0 && errno != ENOENT) {
        fail(result, name.message_path, removal.what, errno);
        return answer::failed;
    }
    moment("removed");
    return look_after_removal(directory, removal, held, result);
}

namespace {

// Writes every byte of `from` into the new file `back`, with the owner,
// mode, attributes and times of `from`, and flushes them.
bool fill_back(int from, int back)
{
    struct stat status {};
    struct stat made {};
    bool filled = ::fstat(back, &made) == 0 && clear_attributes(back) &&
                  ::fstat(from, &status) == 0 && copy_bytes(from, back);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    return filled && give_owner_and_mode(back, made, status) && copy_attributes(from, back) &&
           ::futimens(back, times) == 0 && ::fsync(back) == 0;
}

// Into a file with no name until it is whole, then under `name`: where
// another program's file holds `via`, no other name of the run's is free.
const desc_name *write_back_unnamed(int directory, int from, const desc_name &name)
{
    fd_holder back(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    bool written = back.is_open() && fill_back(from, back.get()) &&
                   link_held(back.get(), directory, nullptr, name.name);
    return written && close_written(back) ? &name : nullptr;
}

} // namespace

const desc_name *write_back(int directory, int from, const desc_name &via, const desc_name &name)
{
    // Named from the start, so that a run killed meanwhile leaves the bytes
    // for the next to find and keep.
    fd_holder back(::openat(directory, via.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!back.is_open())
        return errno == EEXIST ? write_back_unnamed(directory, from, name) : nullptr;
    bool written = fill_back(from, back.get()) && close_written(back);
    // A half-written file goes; where even that fails, the next run finds
    // it the start of a file that stays, and the failure told is the write's.
    if (!written) {
        int error = errno;
        (void)::unlinkat(directory, via.name, 0);
        errno = error;
        return nullptr;
    }
    if (move_to_missing(directory, via, name))
        return &name;
    return errno == EEXIST ? &via : nullptr;
}
