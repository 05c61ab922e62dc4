#include "work_directory.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "moments.h"
#include "names.h"

namespace {

// A lock file this run holds stays open until unlock_work_directory, which
// removes it while it is still held.
bool fail_lock(work_directory &directory, desc_message what, int error, desc_result &result)
{
    if (!directory.owns_lock)
        directory.lock.reset(-1);
    return fail(result, directory.lock_path, what, error);
}

// A lock file that others could open would let them hold every run back. One
// made by this user, by root or by the directory's owner, whom nobody else
// can open, was made by someone who may change the databases anyway.
bool is_trusted(const struct stat &lock, const struct stat &directory, uid_t user)
{
    uid_t owner = lock.st_uid;
    return (owner == user || owner == 0 || owner == directory.st_uid) && (lock.st_mode & 077) == 0;
}

// Where root makes the lock file, the directory's owner gets it, so that a
// run of the owner (a service user) can open it too while root's run goes.
bool give_to_directory_owner(int lock, const struct stat &directory, uid_t user)
{
    return user != 0 || directory.st_uid == 0 ||
           ::fchown(lock, directory.st_uid, directory.st_gid) == 0;
}

const int LOCK_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Creates the lock file, or opens the one there. A file that goes between
// the two, as the run that held it ends, is created anew. `refused` tells
// that the file could not be created for want of the right to write the
// directory, which is not the lock of another run.
void create_or_open(work_directory &directory, bool &made, bool &refused)
{
    int dir = directory.fd.get();
    for (;;) {
        directory.lock.reset(::openat(dir, LOCK_FILE_NAME, LOCK_FLAGS | O_CREAT | O_EXCL, 0600));
        made = directory.lock.is_open();
        refused = !made && errno == EACCES;
        if (made || errno != EEXIST)
            return;
        moment("lock-open");
        directory.lock.reset(::openat(dir, LOCK_FILE_NAME, LOCK_FLAGS));
        if (directory.lock.is_open() || errno != ENOENT)
            return;
    }
}

// Opens the lock file read-only, which is all that flock needs, so that a
// file the umask made read-only still serves. `needed` is false where a
// check may go without: nothing has made the file. Nothing is needed in a
// read-only directory, where nothing can change.
bool open_lock_file(work_directory &directory, lock_kind kind, bool &needed, bool &made,
                    desc_result &result)
{
    made = false;
    needed = true;
    if (kind == lock_kind::change && !needs_lock_file(directory.fd.get())) {
        needed = false;
        return true;
    }
    bool refused = false;
    if (kind == lock_kind::change)
        create_or_open(directory, made, refused);
    else
        directory.lock.reset(::openat(directory.fd.get(), LOCK_FILE_NAME, LOCK_FLAGS));
    int error = directory.lock.is_open() ? 0 : errno;
    needed = !(error == EROFS || (kind == lock_kind::share && error == ENOENT));
    if (error == 0 || !needed)
        return true;
    if (refused)
        return fail(result, directory.path, desc_message::work_not_writable);
    if (error == ELOOP || error == EISDIR || error == ENXIO)
        return fail_lock(directory, desc_message::not_regular, 0, result);
    return fail_lock(directory, desc_message::cannot_lock_work, error, result);
}

// The file must be one that can be trusted to hold the run back only for
// someone who may change the databases. `lock` gets its status.
bool check_lock_file(work_directory &directory, bool made, struct stat &lock, desc_result &result)
{
    struct stat work;
    uid_t user = ::geteuid();
    if (::fstat(directory.lock.get(), &lock) != 0 || ::fstat(directory.fd.get(), &work) != 0)
        return fail_lock(directory, desc_message::cannot_lock_work, errno, result);
    if (!S_ISREG(lock.st_mode))
        return fail_lock(directory, desc_message::not_regular, 0, result);
    if (!is_trusted(lock, work, user))
        return fail_lock(directory, desc_message::lock_not_private, 0, result);
    if (made && !give_to_directory_owner(directory.lock.get(), work, user)) {
        // A file system without owners: root alone may open the file, so a
        // run of the owner meanwhile cannot lock, and says so. This run goes.
    }
    return true;
}

// Waits for the lock, polling, so that the wait has an end.
bool wait_for_lock(work_directory &directory, lock_kind kind, long wait_ms, desc_result &result)
{
    const long poll_ms = 50;
    const int operation = (kind == lock_kind::change ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (long waited = 0;; waited += poll_ms) {
        if (::flock(directory.lock.get(), operation) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail_lock(directory, desc_message::cannot_lock_work, errno, result);
        if (waited >= wait_ms) // the file stays open for another wait
            return fail(result, directory.path, desc_message::work_locked);
        const struct timespec pause = {0, poll_ms * 1000 * 1000};
        if (::nanosleep(&pause, nullptr) != 0 && errno != EINTR)
            return fail_lock(directory, desc_message::cannot_lock_work, errno, result);
    }
}

// A run that held the lock before this one removed the file at its end; the
// name may now be another file, or none.
answer still_named(work_directory &directory, const struct stat &held, desc_result &result)
{
    struct stat now;
    bool present = false;
    if (!look_up(directory.fd.get(), LOCK_FILE_NAME, now, present)) {
        fail_lock(directory, desc_message::cannot_lock_work, errno, result);
        return answer::failed;
    }
    return present && is_same_file(held, now) ? answer::yes : answer::no;
}

} // namespace

bool needs_lock_file(int directory)
{
    return !is_locked_in_place(directory, ".");
}

bool open_work_directory(const char *path, work_directory &directory, desc_result &result)
{
    directory.fd.reset(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.fd.is_open())
        return fail(result, path, desc_message::cannot_open_work, errno);
    std::snprintf(directory.path, sizeof directory.path, "%s", path);
    std::snprintf(directory.lock_path, sizeof directory.lock_path, "%s/%s", path, LOCK_FILE_NAME);
    return true;
}

bool lock_work_directory(work_directory &directory, lock_kind kind, long wait_ms,
                         desc_result &result)
{
    for (;;) {
        bool made = false;
        struct stat held {};
        if (!directory.lock.is_open()) {
            bool needed = true;
            if (!open_lock_file(directory, kind, needed, made, result))
                return false;
            if (!needed)
                return true;
            if (!check_lock_file(directory, made, held, result))
                return false;
        } else if (::fstat(directory.lock.get(), &held) != 0) {
            return fail_lock(directory, desc_message::cannot_lock_work, errno, result);
        }
        // Even a file this run made may have been locked first by another
        // run, which removed it at its end.
        moment("lock");
        if (!wait_for_lock(directory, kind, wait_ms, result))
            return false;
        directory.owns_lock = kind == lock_kind::change;
        switch (still_named(directory, held, result)) {
        case answer::yes:
            return true;
        case answer::no:
            break;
        case answer::failed:
            return false;
        }
        directory.owns_lock = false;
        directory.lock.reset(-1);
    }
}

bool unlock_work_directory(work_directory &directory, desc_result &result)
{
    bool removed = !directory.owns_lock || ::unlinkat(directory.fd.get(), LOCK_FILE_NAME, 0) == 0;
    if (!removed)
        fail(result, directory.lock_path, desc_message::cannot_remove_lock, errno);
    directory.owns_lock = false;
    directory.lock.reset(-1);
    return removed;
}
