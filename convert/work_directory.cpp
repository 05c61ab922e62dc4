#include "work_directory.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "messages.h"

const char LOCK_FILE_NAME[] = "desc_convert.lock";

namespace {

// A lock file that others could open would let them hold every run back.
bool is_private(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

lock_state fail(work_directory &directory, const char *what, int error)
{
    directory.what = what;
    directory.error = error;
    directory.lock.reset(-1);
    return lock_state::failed;
}

// Opens the lock file; an absent one is no failure where it is not needed.
bool open_lock_file(work_directory &directory, lock_kind kind, bool &needed)
{
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    flags |= kind == lock_kind::change ? O_RDWR | O_CREAT : O_RDONLY;
    directory.lock.reset(::openat(directory.fd.get(), LOCK_FILE_NAME, flags, 0600));
    int error = directory.lock.is_open() ? 0 : errno;
    // Nothing can change in a read-only directory; a check needs no file
    // that no run has made, nor one it may not open.
    needed = !(error == EROFS || (kind == lock_kind::look && (error == ENOENT || error == EACCES)));
    return error == 0 || !needed;
}

} // namespace

work_directory open_work_directory(const char *path)
{
    work_directory directory;
    directory.fd.reset(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.fd.is_open()) {
        directory.what = desc_message::cannot_open_work;
        directory.error = errno;
    }
    return directory;
}

lock_state lock_work_directory(work_directory &directory, lock_kind kind, long wait_ms)
{
    bool needed = true;
    if (!directory.lock.is_open()) {
        if (!open_lock_file(directory, kind, needed))
            return fail(directory, desc_message::cannot_lock_work, errno);
        if (!needed)
            return lock_state::held;
        struct stat status;
        if (::fstat(directory.lock.get(), &status) != 0)
            return fail(directory, desc_message::cannot_lock_work, errno);
        if (!is_private(status))
            return fail(directory, desc_message::lock_not_private, 0);
    }
    const long poll_ms = 50;
    const int operation = (kind == lock_kind::change ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (long waited = 0;; waited += poll_ms) {
        if (::flock(directory.lock.get(), operation) == 0)
            return lock_state::held;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(directory, desc_message::cannot_lock_work, errno);
        if (waited >= wait_ms)
            return lock_state::busy;
        const struct timespec pause = {0, poll_ms * 1000 * 1000};
        if (::nanosleep(&pause, nullptr) != 0 && errno != EINTR)
            return fail(directory, desc_message::cannot_lock_work, errno);
    }
}
