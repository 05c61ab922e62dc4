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

// How the bytes of a file are held to those expected: all of them, equal;
// equal as far as the file goes, as the start of what is expected; or as
// far as it goes, with a NUL byte of the file standing for any, as a crash
// may zero some of what was written.
enum class match { whole, start, zeroed };

/// Says in `same` whether `fd` holds `size` bytes at `offset` that match
/// `expected` as `how` asks, reading them into `room` of `room_size` bytes.
bool holds_bytes_at(int fd, off_t offset, const char *expected, size_t size, match how, char *room,
                    size_t room_size, bool &same);

/// Says in `only` whether every byte of `fd` from `offset` on is NUL.
bool holds_only_nul_from(int fd, off_t offset, bool &only);

/// Says in `starts` whether the bytes of `part` are the first bytes of
/// `whole`, and in `all` whether they are all of them.
bool is_start_of(int whole, int part, bool &starts, bool &all);

/// Copies every byte of `from` to the end of `to`.
bool copy_bytes(int from, int to);

bool is_same_file(const struct stat &a, const struct stat &b);
bool same_time(const struct timespec &a, const struct timespec &b);
/// Size and modification time: what any write changes.
bool has_same_size_and_time(const struct stat &before, const struct stat &now);

/// Opens a name of `directory` to read, without following a symbolic link,
/// blocking on a FIFO or, where the system lets this user ask, moving its
/// access time: a check changes nothing. -1 where it cannot.
int open_to_read(int directory, const char *name);

/// Opens a name of `directory` to read where it is a regular file, and
/// gives its status; -1 where it cannot, or where it is another kind.
int open_regular_file(int directory, const char *name, struct stat &status);

/// Gives the file `fd` holds the name `name` too: through the descriptor
/// where the system allows, else by `by_name` of `directory`, which the
/// caller must then find to be that file; an unnamed file has none.
bool link_held(int fd, int directory, const char *by_name, const char *name);

/// Looks a name of `directory` up without following a symbolic link;
/// `present` is false where nothing has the name.
bool look_up(int directory, const char *name, struct stat &status, bool &present);

/// The inode flags of a name, or of the directory itself for ".", 0 where
/// the file system has none.
int inode_flags(int directory, const char *name);

// What a rename or a removal meets at a name: a mount point, which neither
// can reach across, or an immutable or append-only file, which is neither
// renamed over nor removed. Where the system cannot tell, neither.
struct name_facts {
    bool mount_point = false;
    bool locked_in_place = false;
};

/// Both, from one statx where the file system reports the flags with it.
name_facts facts_of(int directory, const char *name);

/// Immutable or append-only: a name of `directory`, or the directory itself
/// for ".".
bool is_locked_in_place(int directory, const char *name);

/// The errors of a file system that refuses hard links.
bool link_refused(int error);

/// Gives `fd`, whose status is `now`, the owner, group and permission bits
/// of `model`.
bool give_owner_and_mode(int fd, const struct stat &now, const struct stat &model);

#endif
