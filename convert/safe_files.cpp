#include "safe_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

void fd_holder::reset(int fd)
{
    if (fd_ >= 0)
        (void)::close(fd_);
    fd_ = fd;
}

int fd_holder::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool close_written(fd_holder &file)
{
    return ::close(file.release()) == 0;
}

termination_held::termination_held()
{
    sigset_t termination;
    held_ = sigemptyset(&termination) == 0 && sigaddset(&termination, SIGINT) == 0 &&
            sigaddset(&termination, SIGTERM) == 0 && sigaddset(&termination, SIGHUP) == 0 &&
            sigaddset(&termination, SIGQUIT) == 0 &&
            sigprocmask(SIG_BLOCK, &termination, &before_) == 0;
}

// Restoring a mask that was valid when saved cannot fail.
termination_held::~termination_held()
{
    if (held_)
        (void)sigprocmask(SIG_SETMASK, &before_, nullptr);
}

ssize_t read_fully(int fd, char *buffer, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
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
// Comparisons are rare (a backup copied back, a revert), so they read in
// modest pieces on the stack.
constexpr size_t COMPARE_PIECE = 64 * 1024;
} // namespace

bool holds_bytes_at(int fd, off_t offset, const char *expected, size_t size, bool &same)
{
    char piece[COMPARE_PIECE];
    for (size_t done = 0; done < size;) {
        size_t want = std::min(COMPARE_PIECE, size - done);
        ssize_t count = read_fully(fd, piece, want, offset + off_t(done));
        if (count < 0)
            return false;
        if (size_t(count) < want || std::memcmp(piece, expected + done, want) != 0) {
            same = false;
            return true;
        }
        done += want;
    }
    same = true;
    return true;
}

bool begins_with(int whole, int part, bool &begins, bool &same)
{
    struct stat whole_status, part_status;
    if (::fstat(whole, &whole_status) != 0 || ::fstat(part, &part_status) != 0)
        return false;
    begins = part_status.st_size <= whole_status.st_size;
    char piece[COMPARE_PIECE];
    for (off_t offset = 0; begins; offset += off_t(COMPARE_PIECE)) {
        ssize_t count = read_fully(part, piece, COMPARE_PIECE, offset);
        if (count < 0 || !holds_bytes_at(whole, offset, piece, size_t(count), begins))
            return false;
        if (size_t(count) < COMPARE_PIECE)
            break;
    }
    same = begins && part_status.st_size == whole_status.st_size;
    return true;
}

bool is_same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_unchanged(const struct stat &before, const struct stat &now)
{
    return is_same_file(before, now) && before.st_size == now.st_size &&
           before.st_mtim.tv_sec == now.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

bool look_up(int directory, const char *name, struct stat &status, bool &present)
{
    present = ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    return present || errno == ENOENT;
}

bool link_refused(int error)
{
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK;
}

bool lock_directory(int directory, long wait_ms)
{
    const long poll_ms = 50;
    for (long waited = 0;; waited += poll_ms) {
        if (::flock(directory, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (waited >= wait_ms) {
            errno = EWOULDBLOCK;
            return false;
        }
        const struct timespec pause = {0, poll_ms * 1000 * 1000};
        if (::nanosleep(&pause, nullptr) != 0 && errno != EINTR)
            return false;
    }
}

// The owner goes first: changing it clears the set-user-ID and set-group-ID
// bits, which the mode then gives back.
bool give_owner_and_mode(int fd, const struct stat &model)
{
    return ::fchown(fd, model.st_uid, model.st_gid) == 0 &&
           ::fchmod(fd, model.st_mode & 07777) == 0;
}
