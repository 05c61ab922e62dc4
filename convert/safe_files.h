#ifndef DESC_CONVERT_SAFE_FILES_H
#define DESC_CONVERT_SAFE_FILES_H

// Descriptors and the system calls of a safe in-place replace, each retried
// or completed where the system allows. They report as the system does: a
// false result leaves the reason in errno.

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

// Closes on every way out of a scope. Files whose data matters are closed
// with close_written instead, so only descriptors that were read from, or a
// file about to be removed, are closed here, unchecked.
class fd_holder {
public:
    explicit fd_holder(int fd = -1) : fd_(fd) {}
    ~fd_holder() { reset(-1); }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset(int fd);
    int release();

private:
    int fd_;
};

/// Closes a file that was written, where a delayed write error shows.
bool close_written(fd_holder &file);

// Termination signals wait while the files change, so a stopped run leaves
// each database as it should be; they act once the holder is gone.
class termination_held {
public:
    termination_held();
    ~termination_held();
    termination_held(const termination_held &) = delete;
    termination_held &operator=(const termination_held &) = delete;

    bool held() const { return held_; }

private:
    sigset_t before_;
    bool held_;
};

/// Reads `size` bytes at `offset`; returns the count, fewer only at end of
/// file, or -1.
ssize_t read_fully(int fd, char *buffer, size_t size, off_t offset);
bool write_fully(int fd, const char *buffer, size_t size);

/// Tells whether `fd` holds `size` bytes at `offset` equal to `expected`.
bool holds_bytes_at(int fd, off_t offset, const char *expected, size_t size, bool &same);
/// Tells whether the bytes of `part` are the first bytes of `whole`, or all
/// of them (`same`).
bool begins_with(int whole, int part, bool &begins, bool &same);

bool is_same_file(const struct stat &a, const struct stat &b);
/// Size and modification time: what a writer changes. The change time is
/// left out, as making a link changes it.
bool is_unchanged(const struct stat &before, const struct stat &now);

/// Looks a name of `directory` up without following a symbolic link;
/// `present` is false where nothing has the name.
bool look_up(int directory, const char *name, struct stat &status, bool &present);

/// The errors of a file system that refuses hard links.
bool link_refused(int error);

/// Takes the lock on an open directory, waiting at most `wait_ms`. Fails with
/// EWOULDBLOCK where another process held it all that time.
bool lock_directory(int directory, long wait_ms);

/// Gives `fd` the owner, group and permission bits of `model`.
bool give_owner_and_mode(int fd, const struct stat &model);

#endif
