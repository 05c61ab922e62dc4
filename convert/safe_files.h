#ifndef DESC_CONVERT_SAFE_FILES_H
#define DESC_CONVERT_SAFE_FILES_H

// Descriptors and the system calls of a safe in-place replace, each retried
// or completed where the system allows. They report as the system does: a
// false result leaves the reason in errno.

#include <sys/stat.h>
#include <sys/types.h>

// Closes on every way out of a scope. Files whose data matters are closed
// with close_written instead, so only descriptors that were read from, or a
// file about to be removed, are closed here, unchecked. Closing keeps errno,
// so that a failure read after it is still the failed call's.
class fd_holder {
public:
    explicit fd_holder(int fd = -1) : fd_(fd) {}
    ~fd_holder() { reset(-1); }
    fd_holder(fd_holder &&other) noexcept : fd_(other.release()) {}
    fd_holder &operator=(fd_holder &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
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

/// Reads `size` bytes at `offset`; returns the count, fewer only at end of
/// file, or -1.
ssize_t read_fully(int fd, char *buffer, size_t size, off_t offset);
bool write_fully(int fd, const char *buffer, size_t size);

/// Says in `same` whether `fd` holds `size` bytes at `offset` equal to
/// `expected`, reading them into `room` of `room_size` bytes.
bool holds_bytes_at(int fd, off_t offset, const char *expected, size_t size, char *room,
                    size_t room_size, bool &same);

/// The same where a NUL byte of `fd` stands for any byte, as a crash may
/// have zeroed some of what was written: `fd` may also end before them.
bool holds_bytes_or_nul_at(int fd, off_t offset, const char *expected, size_t size, char *room,
                           size_t room_size, bool &same);

/// Says in `only` whether every byte of `fd` from `offset` on is NUL.
bool holds_only_nul_from(int fd, off_t offset, bool &only);

/// Says in `starts` whether the bytes of `part` are the first bytes of
/// `whole`, and in `all` whether they are all of them.
bool is_start_of(int whole, int part, bool &starts, bool &all);

/// Copies every byte of `from` to the end of `to`.
bool copy_bytes(int from, int to);

bool is_same_file(const struct stat &a, const struct stat &b);
/// Size and modification time: what any write changes.
bool has_same_size_and_time(const struct stat &before, const struct stat &now);

/// Looks a name of `directory` up without following a symbolic link;
/// `present` is false where nothing has the name.
bool look_up(int directory, const char *name, struct stat &status, bool &present);

/// The inode flags of a name, or of the directory itself for ".", 0 where
/// the file system has none.
int inode_flags(int directory, const char *name);

/// Immutable or append-only: neither renamed over nor removed.
bool is_locked_in_place(int directory, const char *name);

/// Whether `name` in `directory` is a mount point, which no rename can
/// replace or move; false where the system cannot tell.
bool is_mount_point(int directory, const char *name);

/// The errors of a file system that refuses hard links.
bool link_refused(int error);

/// Gives `fd`, whose status is `now`, the owner, group and permission bits
/// of `model`.
bool give_owner_and_mode(int fd, const struct stat &now, const struct stat &model);

#endif
