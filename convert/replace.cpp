#include "replace.h"

#include <cerrno>
#include <cstdio> // renameat
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "attributes.h"
#include "linux_calls.h"
#include "moments.h"
#include "safe_files.h"
#include "undo.h"

namespace {

bool tell(const step_place &at, const desc_name &file, desc_message what, int error = 0)
{
    return fail(at.result, file.message_path, what, error);
}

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
bool is_as_seen(const struct stat &seen, const struct stat &now, sameness how)
{
    return is_same_file(seen, now) &&
           (how == sameness::same_file ||
            (has_same_size_and_time(seen, now) &&
             (how == sameness::unwritten || same_time(seen.st_ctim, now.st_ctim))));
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

} // namespace

answer look_at(const step_place &at, const desc_name &name, const seen_file &file, sameness how,
               seen_file *now)
{
    seen_file there;
    if (!look_up(at.directory, name.name, there.status, there.present)) {
        tell(at, name, desc_message::cannot_examine, errno);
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
    fd_holder now_fd = open_to_compare(at.directory, name);
    if (!now_fd.is_open())
        return answer::no;
    bool starts = false, all = false;
    if (!is_start_of(file.held, now_fd.get(), starts, all)) {
        tell(at, name, desc_message::cannot_read, errno);
        return answer::failed;
    }
    return all ? answer::yes : answer::no;
}

rename_words backward(const rename_words &words)
{
    return {words.back, words.back, words.kept, desc_message::other_file_kept};
}

bool holds_as_seen(const step_place &at, const desc_name &name, const seen_file &file, sameness how)
{
    switch (look_at(at, name, file, how)) {
    case answer::yes:
        return true;
    case answer::no:
        return tell(at, at.names.database, desc_message::changed);
    case answer::failed:
        break;
    }
    return false;
}

namespace {

// Another program's file is in the way.
bool tell_other(const step_place &at, const guarded_rename &rename, const desc_name &in_the_way)
{
    const desc_message other = rename.words.other;
    return tell(at, other == desc_message::changed ? at.names.database : in_the_way, other);
}

// Both names hold what the action saw, just before the act.
bool names_hold(const step_place &at, const guarded_rename &rename, renamed &done)
{
    for (const auto &[name, file] :
         {std::pair{rename.from, &rename.placed}, std::pair{rename.to, &rename.replaced}}) {
        switch (look_at(at, *name, *file, rename.how)) {
        case answer::yes:
            continue;
        case answer::no:
            done.in_the_way = name;
            return tell_other(at, rename, *name);
        case answer::failed:
            return false;
        }
    }
    return true;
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

// A name that had to be missing was taken just before, or one that was
// there went; a mount point stays where it is, whatever a rename asks.
bool tell_failed_act(const step_place &at, const guarded_rename &rename, int error, renamed &done)
{
    if ((error == EEXIST && !rename.replaced.present) || error == ENOENT) {
        done.in_the_way = error == EEXIST ? rename.to : rename.from;
        return tell_other(at, rename, *done.in_the_way);
    }
    if (error == EBUSY || error == EXDEV)
        return tell(at, *rename.to, desc_message::mount_point);
    return tell(at, *rename.to, rename.words.fails, error);
}

// Whether the file `now`, found under `name` after the act in place of the
// action's file `expected`, was under the other name as the act went, and
// came out with it: the action's own file, written in that moment; or
// another program's, where `name` is not the one that other programs write,
// the database's, or where neither is, `to`. A file found there was put
// there after the act.
bool came_through_the_act(const step_place &at, const guarded_rename &rename, const desc_name &name,
                          const seen_file &expected, const seen_file &now)
{
    if (now.present && is_same_file(now.status, expected.status))
        return true;
    const desc_name *written_by_others =
        rename.from == &at.names.database ? rename.from : rename.to;
    return &name != written_by_others;
}

// The way back, from where the act left the names: the same rename the
// other way, and after a plain rename, the replaced file written back.
bool add_way_back(const step_place &at, const guarded_rename &rename, const seen_file &went_in,
                  const seen_file &came_out, bool plain)
{
    if (at.undo == nullptr)
        return true;
    guarded_rename back = {
        rename.to, went_in, rename.from, came_out, backward(rename.words), sameness::unwritten};
    if (!plain || !rename.replaced.present)
        return at.undo->add_rename_back(back);
    back.replaced = {};
    return at.undo->add_write_back(rename.replaced.held, *rename.to, back.words) &&
           at.undo->add_rename_back(back);
}

// Whether a file a descriptor holds is unwritten since it was seen; told as
// the database changed where not.
bool is_unwritten(const step_place &at, const seen_file &file)
{
    struct stat now;
    if (file.held < 0)
        return true;
    if (::fstat(file.held, &now) != 0)
        return tell(at, at.names.database, desc_message::cannot_examine, errno);
    return has_same_size_and_time(file.status, now) ||
           tell(at, at.names.database, desc_message::changed);
}

bool rename_guarded(const step_place &at, const guarded_rename &rename, renamed &done,
                    bool puts_back);

// Another program's file came out of the name it was put under as the act
// went: it goes back there, by the same rename the other way, which looks
// at both names again and puts nothing back in its turn.
bool put_back(const step_place &at, const guarded_rename &rename, const seen_file &at_to,
              const seen_file &at_from)
{
    const step_place undoing = {at.directory, at.names, at.result, nullptr};
    renamed back;
    return rename_guarded(
        undoing,
        {rename.to, at_to, rename.from, at_from, backward(rename.words), sameness::unwritten}, back,
        false);
}

// After an exchange or a move: `to` must hold the file put there, and what
// came out must be the file seen under `to`. A look that fails leaves the
// files taken to be where the act put them, for the way back to look again.
bool after_exchange(const step_place &at, const guarded_rename &rename, renamed &done,
                    bool puts_back)
{
    seen_file in, out;
    answer went_in = look_at(at, *rename.to, rename.placed, sameness::unwritten, &in);
    answer came = rename.replaced.present
                      ? look_at(at, *rename.from, rename.replaced, sameness::unwritten, &out)
                      : answer::yes;
    if (went_in == answer::failed || came == answer::failed) {
        add_way_back(at, rename, rename.placed, rename.replaced, false);
        return false;
    }
    if (went_in == answer::yes)
        done.went_in = in = {true, in.status, rename.placed.held};
    if (came == answer::yes)
        done.came_out = out = {out.present, out.status, rename.replaced.held};
    if (went_in == answer::yes && came == answer::yes)
        return add_way_back(at, rename, in, out, false);
    const desc_name &seen_under = went_in == answer::no ? *rename.to : *rename.from;
    const desc_name &put_under = went_in == answer::no ? *rename.from : *rename.to;
    bool before = went_in == answer::no
                      ? came_through_the_act(at, rename, seen_under, rename.placed, in)
                      : came_through_the_act(at, rename, seen_under, rename.replaced, out);
    done.in_the_way = before ? &put_under : &seen_under;
    tell_other(at, rename, *done.in_the_way);
    if (before && puts_back) {
        done.went_in = done.came_out = {};
        put_back(at, rename, in, out);
        return false;
    }
    // It stays; the file put in place has no name left there to take back.
    if (at.undo != nullptr)
        at.undo->forget(*rename.from);
    return false;
}

// After a plain rename, which took the replaced file's name: `to` must
// hold the file put there. Another program's file there stays; the
// replaced file, where that leaves it with no name, is written back under
// `from`, which the rename left free.
bool after_plain_rename(const step_place &at, const guarded_rename &rename, renamed &done)
{
    const seen_file &replaced = rename.replaced;
    done.came_out = {false, replaced.status, replaced.held};
    seen_file in;
    answer went_in = look_at(at, *rename.to, rename.placed, sameness::unwritten, &in);
    if (went_in != answer::no) {
        in.held = rename.placed.held;
        done.went_in = went_in == answer::yes ? in : rename.placed;
        bool way_back = add_way_back(at, rename, done.went_in, {}, true);
        // The replaced file, written in that moment, comes back by the way back.
        return went_in == answer::yes && way_back && is_unwritten(at, replaced);
    }
    done.in_the_way = rename.to;
    tell_other(at, rename, *rename.to);
    if (at.undo != nullptr)
        at.undo->forget(*rename.from);
    struct stat unlinked;
    if (replaced.held < 0 || ::fstat(replaced.held, &unlinked) != 0 || unlinked.st_nlink > 0)
        return false;
    if (write_back(at, replaced.held, *rename.from, rename.words.back, rename.words.kept))
        tell(at, *rename.from, rename.words.kept);
    return false;
}

// Both names, then the act, then both names again; `puts_back` where the
// rule that another program's file goes back may apply.
bool rename_guarded(const step_place &at, const guarded_rename &rename, renamed &done,
                    bool puts_back)
{
    done = {};
    // Look last: an edit in place is seen only here, by its change time,
    // which the act itself moves.
    if (!names_hold(at, rename, done))
        return false;
    moment("rename");
    bool plain = false;
    if (!act(at.directory, rename, plain))
        return tell_failed_act(at, rename, errno, done);
    moment("renamed");
    if (plain && rename.replaced.present)
        return after_plain_rename(at, rename, done);
    return after_exchange(at, rename, done, puts_back);
}

} // namespace

bool rename_as_seen(const step_place &at, const guarded_rename &rename, renamed &done)
{
    return rename_guarded(at, rename, done, true);
}

namespace {

// Whether the file under `whole` starts with every byte of the file `part`
// holds, or is that very file; a file that cannot be opened keeps nothing.
answer starts_with_bytes_of(const step_place &at, const desc_name &whole, int part)
{
    fd_holder whole_fd = open_to_compare(at.directory, whole);
    struct stat whole_status, part_status;
    bool starts = false, all = false;
    if (!whole_fd.is_open())
        return answer::no;
    if (::fstat(whole_fd.get(), &whole_status) == 0 && ::fstat(part, &part_status) == 0 &&
        is_same_file(whole_status, part_status))
        return answer::yes;
    if (!is_start_of(whole_fd.get(), part, starts, all)) {
        tell(at, whole, desc_message::cannot_read, errno);
        return answer::failed;
    }
    return starts ? answer::yes : answer::no;
}

// Why a file that is to go stays, as found just before its unlink: its
// bytes kept nowhere else, the file written since it was seen, another
// file in its place; or it is gone already, which leaves nothing to do, or a
// look failed, which is told.
enum class stays { no, not_kept, written, other, gone, failed };

// What `name` holds of the file that goes.
stays look_at_file(const step_place &at, const guarded_removal &removal, const desc_name &name,
                   sameness how)
{
    seen_file now;
    switch (look_at(at, name, removal.file, how, &now)) {
    case answer::yes:
        return stays::no;
    case answer::no:
        break;
    case answer::failed:
        return stays::failed;
    }
    if (!now.present)
        return stays::gone;
    return is_same_file(now.status, removal.file.status) ? stays::written : stays::other;
}

// The keeper, then the file under `from`, the very call before its unlink.
stays why_it_stays(const step_place &at, const guarded_removal &removal, const desc_name &from,
                   sameness how, int held)
{
    const keeper &kept = removal.kept_by;
    answer keeps = kept.name == nullptr ? answer::yes
                   : kept.by_bytes
                       ? (held < 0 ? answer::no : starts_with_bytes_of(at, *kept.name, held))
                       : look_at(at, *kept.name, kept.file, kept.how);
    if (keeps == answer::failed)
        return stays::failed;
    stays file = look_at_file(at, removal, from, how);
    return keeps == answer::no && file == stays::no ? stays::not_kept : file;
}

// Tells why the file stays, of the name it stays under; a file gone is no
// failure.
bool tell_why(const step_place &at, const guarded_removal &removal, stays why,
              const desc_name &under)
{
    const desc_name *told = removal.told_written;
    switch (why) {
    case stays::no:
    case stays::gone:
        return true;
    case stays::not_kept:
        return tell(at, under, removal.words.kept);
    case stays::written:
        return tell(at, told != nullptr ? *told : under, removal.words.written);
    case stays::other:
        return tell(at, under, desc_message::other_file_kept);
    case stays::failed:
        break;
    }
    return false;
}

// Unlinks `from` where it still holds the file and its bytes are kept.
bool unlink_as_seen(const step_place &at, const guarded_removal &removal, const desc_name &from,
                    sameness how, int held)
{
    stays why = why_it_stays(at, removal, from, how, held);
    if (why != stays::no)
        return tell_why(at, removal, why, from);
    moment("unlink");
    return ::unlinkat(at.directory, from.name, 0) == 0 ||
           tell(at, from, removal.words.fails, errno);
}

// A move aside that adds a name refused for room, as XFS may, or by a file
// system that knows no RENAME_NOREPLACE.
bool needs_what_is_not_there(int error)
{
    return error == ENOSPC || error == EDQUOT || flags_refused(error);
}

} // namespace

bool remove_as_seen(const step_place &at, const guarded_removal &removal)
{
    const desc_name &name = *removal.name, &aside = at.names.aside;
    if (!removal.file.present)
        return true;
    stays first = look_at_file(at, removal, name, removal.how);
    if (first != stays::no)
        return tell_why(at, removal, first, name);
    // Held, so that the bytes its keeper must start with can be read.
    fd_holder own;
    int held = removal.file.held;
    if (held < 0 && removal.kept_by.by_bytes) {
        own = open_to_compare(at.directory, name);
        held = own.get();
    }
    moment("remove");
    // A file already under the aside name, which no other program writes,
    // goes from there.
    if (&name == &aside)
        return unlink_as_seen(at, removal, aside, removal.how, held);
    if (::renameat2(at.directory, name.name, at.directory, aside.name, RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT) // gone since the look
            return true;
        if (!needs_what_is_not_there(errno))
            return tell(at, name, removal.words.fails, errno);
        return unlink_as_seen(at, removal, name, removal.how, held);
    }
    // The rename moved the change time, not what a write changes.
    sameness aside_how = removal.how == sameness::same_file ? removal.how : sameness::unwritten;
    stays why = why_it_stays(at, removal, aside, aside_how, held);
    if (why == stays::no) {
        moment("unlink");
        if (::unlinkat(at.directory, aside.name, 0) == 0)
            return true;
    }
    int error = errno;
    if (why == stays::gone)
        return true;
    // It goes back under its name, which needs no room; where that is taken
    // again, or refused, it stays under the aside name, told there.
    const desc_name &under = move_to_missing(at.directory, aside, name) ? name : aside;
    if (why == stays::no)
        return tell(at, under, removal.words.fails, error);
    return tell_why(at, removal, why, under);
}

namespace {

// Writes every byte of `from` into the new file `back`, whose status is
// `made`, with the owner, mode, attributes and times of `from`, and flushes
// them.
bool fill_back(int from, int back, const struct stat &made)
{
    struct stat status {};
    bool filled = clear_attributes(back) && ::fstat(from, &status) == 0 && copy_bytes(from, back);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    return filled && give_owner_and_mode(back, made, status) && copy_attributes(from, back) &&
           ::futimens(back, times) == 0 && ::fsync(back) == 0;
}

} // namespace

bool write_back(const step_place &at, int from, const desc_name &name, desc_message fails,
                desc_message kept)
{
    const desc_name &aside = at.names.aside;
    fd_holder back(
        ::openat(at.directory, aside.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat made;
    if (!back.is_open() || ::fstat(back.get(), &made) != 0)
        return tell(at, name, fails, errno);
    if (!fill_back(from, back.get(), made) || !close_written(back)) {
        int error = errno;
        // A half-written file goes: it holds nothing but what this run wrote.
        remove_as_seen(at, {&aside,
                            {true, made, -1},
                            sameness::same_file,
                            {},
                            {desc_message::cannot_remove_temp, desc_message::other_file_kept,
                             desc_message::other_file_kept}});
        return tell(at, name, fails, error);
    }
    if (move_to_missing(at.directory, aside, name))
        return true;
    // Taken meanwhile: the bytes stay under the aside name.
    if (errno == EEXIST)
        return tell(at, aside, kept);
    return tell(at, name, fails, errno);
}
