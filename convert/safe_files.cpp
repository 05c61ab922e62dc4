/*
 * Wraps the POSIX and Linux calls that read, write, compare, open, link and inspect files around a
 * replace. Copies and comparisons all read through read_fully, by offset, so they leave the
 * descriptor's position alone and can look at one held file repeatedly. Comparisons and look_up
 * return whether the calls worked and put the finding in a reference argument, which keeps "could
 * not tell" apart from "no". The inode flag checks differ: a flag that cannot be read counts as
 * not set.
 */
#include "safe_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "linux_calls.h"

void fd_holder::reset(int fd)
{
    if (fd_ >= 0) {
        int error = errno;
        (void)::close(fd_);
        errno = error;
    }
    fd_ = fd;
}

// Ownership passes to the caller: the holder is left at -1, so its destructor closes nothing.
// Moving one holder into another relies on this.
int fd_holder::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool close_written(fd_holder &file)
{
    // Released before the close, not after: Linux frees the descriptor even when close reports an
    // error, and a second close by the destructor could hit a number already reused.
    return ::close(file.release()) == 0;
}

ssize_t read_fully(int fd, char *buffer, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        // A short count is not yet the end of the file, so the rest is asked for: with 100 wanted
        // and 60 read, the next call asks for 40 at offset + 60. Only a count of 0 ends early.
        ssize_t count = ::pread(fd, buffer + done, size - done, offset + off_t(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return -1;
        if (count == 0)
            break;
        done += size_t(count);
    }
    return ssize_t(done);
}

bool write_fully(int fd, const char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // Writes at the descriptor's own position, so successive calls, as from copy_bytes, append
        // piece after piece.
        ssize_t count = ::write(fd, buffer + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        done += size_t(count);
    }
    return true;
}

namespace {
// Comparisons and copies are rare (a backup copied back, an undo), so they
// read in modest pieces, off the stack, which may be small.
constexpr size_t COMPARE_PIECE = 64 * 1024;
// Static, so the functions that use them must not run in two threads at once. is_start_of fills
// both together: part_piece with the expected bytes, read_piece as the room to compare in.
char read_piece[COMPARE_PIECE], part_piece[COMPARE_PIECE];
} // namespace

bool copy_bytes(int from, int to)
{
    for (off_t at = 0;; at += off_t(COMPARE_PIECE)) {
        ssize_t count = read_fully(from, read_piece, COMPARE_PIECE, at);
        if (count < 0 || !write_fully(to, read_piece, size_t(count)))
            return false;
        // A short piece marks the end. A file of exactly 128 KiB takes a third read, which gets 0
        // bytes, writes nothing and ends here.
        if (size_t(count) < COMPARE_PIECE)
            return true;
    }
}

namespace {

bool equal_or_nul(const char *bytes, const char *expected, size_t size)
{
    // The leniency goes one way: a NUL in the file passes for anything, but a NUL expected where
    // the file has another byte is a mismatch.
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != '\0' && bytes[i] != expected[i])
            return false;
    return true;
}

} // namespace

bool holds_bytes_at(int fd, off_t offset, const char *expected, size_t size, match how, char *room,
                    size_t room_size, bool &same)
{
    same = true;
    for (size_t done = 0; done < size && same;) {
        // With room for 4096 and a size of 10000, the pieces are 4096, 4096 and 1808.
        size_t want = std::min(room_size, size - done);
        ssize_t count = read_fully(fd, room, want, offset + off_t(done));
        if (count < 0)
            return false;
        size_t got = size_t(count);
        same = how == match::zeroed ? equal_or_nul(room, expected + done, got)
                                    : std::memcmp(room, expected + done, got) == 0;
        // The file ended inside this piece. What it does hold was compared above; only
        // match::whole also demands the missing rest, so an empty file passes as start or zeroed.
        if (got < want) {
            same = same && how != match::whole;
            break;
        }
        done += want;
    }
    return true;
}

bool holds_only_nul_from(int fd, off_t offset, bool &only)
{
    only = true;
    for (off_t at = offset; only; at += off_t(COMPARE_PIECE)) {
        ssize_t count = read_fully(fd, read_piece, COMPARE_PIECE, at);
        if (count < 0)
            return false;
        // An empty range satisfies all_of, so an offset at or past the end of the file answers
        // true.
        only = std::all_of(read_piece, read_piece + count, [](char byte) { return byte == '\0'; });
        if (size_t(count) < COMPARE_PIECE)
            break;
    }
    return true;
}

bool is_start_of(int whole, int part, bool &starts, bool &all)
{
    struct stat whole_status, part_status;
    starts = all = false;
    if (::fstat(whole, &whole_status) != 0 || ::fstat(part, &part_status) != 0)
        return false;
    // A longer part cannot be a start: that is an answer, not a failure, so the call succeeds with
    // both results false.
    if (part_status.st_size > whole_status.st_size)
        return true;
    starts = true;
    for (off_t offset = 0; starts; offset += off_t(COMPARE_PIECE)) {
        ssize_t count = read_fully(part, part_piece, COMPARE_PIECE, offset);
        // Asks for exactly the bytes just read from the part, so match::whole turns `starts` false
        // if the other file has shrunk since its size was taken.
        if (count < 0 || !holds_bytes_at(whole, offset, part_piece, size_t(count), match::whole,
                                         read_piece, COMPARE_PIECE, starts))
            return false;
        if (size_t(count) < COMPARE_PIECE)
            break;
    }
    all = starts && part_status.st_size == whole_status.st_size;
    return true;
}

bool is_same_file(const struct stat &a, const struct stat &b)
{
    // Inode numbers are unique only within one device, so both must agree.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool has_same_size_and_time(const struct stat &before, const struct stat &now)
{
    return before.st_size == now.st_size && same_time(before.st_mtim, now.st_mtim);
}

int open_to_read(int directory, const char *name)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::openat(directory, name, flags | O_NOATIME);
    // O_NOATIME is refused with EPERM to a user who neither owns the file nor has the capability;
    // only that error is worth a second try without it.
    return fd >= 0 || errno != EPERM ? fd : ::openat(directory, name, flags);
}

int open_regular_file(int directory, const char *name, struct stat &status)
{
    fd_holder fd(open_to_read(directory, name));
    // The kind is checked on the open descriptor, so the status belongs to the file returned even
    // if the name is given to another meanwhile.
    if (!fd.is_open() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return fd.release();
}

// The descriptor's own link needs a capability; its name under /proc, the
// file's owner or one who may read and write it (protected hard links).
bool link_held(int fd, int directory, const char *by_name, const char *name)
{
    if (::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0)
        return true;
    // ENOENT is what the kernel answers when the capability is lacking. Any other error, such as
    // EEXIST for a taken name, would stop the other ways too.
    if (errno != ENOENT)
        return false;
    char held[64];
    std::snprintf(held, sizeof held, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file it leads
    // to and not the entry itself.
    if (::linkat(AT_FDCWD, held, directory, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT || by_name == nullptr)
        return false;
    return ::linkat(directory, by_name, directory, name, 0) == 0;
}

bool look_up(int directory, const char *name, struct stat &status, bool &present)
{
    present = ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    // A missing name is a successful look, and `status` then holds nothing to use; other errors
    // are failures.
    return present || errno == ENOENT;
}

namespace {
int flags_of(int fd)
{
    int flags = 0;
    return fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
}
} // namespace

// Those of the directory itself are asked of its own descriptor.
int inode_flags(int directory, const char *name)
{
    if (std::strcmp(name, ".") == 0)
        return flags_of(directory);
    fd_holder named(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return flags_of(named.get());
}

name_facts facts_of(int directory, const char *name)
{
    const unsigned long long locked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    name_facts facts;
    struct statx status;
    bool known = ::statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &status) == 0;
    facts.mount_point = known && (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                        (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // The mask says which attributes the file system reports. Unless it covers both, a clear bit
    // proves nothing, and the flags are asked by ioctl instead.
    if (known && (status.stx_attributes_mask & locked) == locked)
        facts.locked_in_place = (status.stx_attributes & locked) != 0;
    else
        facts.locked_in_place =
            (inode_flags(directory, name) & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    return facts;
}

bool is_locked_in_place(int directory, const char *name)
{
    if (std::strcmp(name, ".") == 0)
        return (inode_flags(directory, name) & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    return facts_of(directory, name).locked_in_place;
}

bool link_refused(int error)
{
    // EMLINK concerns the one file, which has as many names as it may have; the caller gets the
    // same answer for it.
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK;
}

// The owner goes first: changing it clears the set-user-ID and set-group-ID
// bits, which the mode then gives back. An owner the file has already is not
// given again, as a file system without owners refuses any.
bool give_owner_and_mode(int fd, const struct stat &now, const struct stat &model)
{
    bool has_owner = now.st_uid == model.st_uid && now.st_gid == model.st_gid;
    // The mask drops the file type bits, so 0100644 gives 0644. A failed fchown leaves the mode
    // untouched.
    return (has_owner || ::fchown(fd, model.st_uid, model.st_gid) == 0) &&
           ::fchmod(fd, model.st_mode & 07777) == 0;
}
