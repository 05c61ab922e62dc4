#include "convert.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const char BACKUP_SUFFIX[] = "-1.3.0";
// A fixed name is enough: the work-directory lock keeps two runs apart, and a
// leftover of a killed run is known by it.
const char TEMP_SUFFIX[] = ".desc_convert-tmp";

constexpr long LOCK_WAIT_MS = 30 * 1000L;
constexpr long LOCK_POLL_MS = 50;

// Blocks of whole records, so that only the last block of a file can end in
// a fragment; about a megabyte, so that each system call moves a lot.
constexpr size_t BLOCK_RECORDS = 13440;
constexpr size_t BLOCK_SIZE = BLOCK_RECORDS * OLD_RECORD_SIZE;

// One block of old records and its text, reused by every call: too large for
// the stack, and the program has one thread.
char old_block[BLOCK_SIZE];
char text_block[text_size_max(BLOCK_SIZE)];

// Closes on every way out of a scope. Files whose data matters are closed
// with close_written instead, so only descriptors that were read from, or a
// temporary file about to be removed, are closed here, unchecked.
class fd_holder {
public:
    explicit fd_holder(int fd = -1) : fd_(fd) {}
    ~fd_holder() { reset(-1); }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset(int fd)
    {
        if (fd_ >= 0)
            (void)::close(fd_);
        fd_ = fd;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Termination signals wait while the files change, so a stopped run leaves
// each database converted or as it was; they act once the call returns.
class termination_held {
public:
    termination_held()
    {
        sigset_t termination;
        held_ = sigemptyset(&termination) == 0 && sigaddset(&termination, SIGINT) == 0 &&
                sigaddset(&termination, SIGTERM) == 0 && sigaddset(&termination, SIGHUP) == 0 &&
                sigaddset(&termination, SIGQUIT) == 0 &&
                sigprocmask(SIG_BLOCK, &termination, &before_) == 0;
    }
    // Restoring a mask that was valid when saved cannot fail.
    ~termination_held()
    {
        if (held_)
            (void)sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    termination_held(const termination_held &) = delete;
    termination_held &operator=(const termination_held &) = delete;

    bool held() const { return held_; }

private:
    sigset_t before_;
    bool held_;
};

struct desc_names {
    char database[PATH_MAX];
    char backup[PATH_MAX];
    char temp[PATH_MAX];
    char directory[PATH_MAX];
};

// What a run did to the backup name, so that a failure can undo it.
enum class backup_step { none, linked, moved };

bool join(char *out, const char *path, const char *suffix)
{
    int length = std::snprintf(out, PATH_MAX, "%s%s", path, suffix);
    return length >= 0 && length < PATH_MAX;
}

bool directory_of(char *out, const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return join(out, ".", "");
    size_t length = slash == path ? 1 : size_t(slash - path);
    int written = std::snprintf(out, PATH_MAX, "%.*s", int(length), path);
    return written >= 0 && written < PATH_MAX;
}

bool build_names(desc_names &names, const char *path)
{
    return join(names.database, path, "") && join(names.backup, path, BACKUP_SUFFIX) &&
           join(names.temp, path, TEMP_SUFFIX) && directory_of(names.directory, path);
}

void add_failure(desc_result &result, const char *path, const char *what, int error)
{
    if (result.failures == DESC_FAILURES_MAX)
        return;
    desc_failure &failure = result.failure[result.failures++];
    std::snprintf(failure.path, sizeof failure.path, "%s", path);
    failure.what = what;
    failure.error = error;
}

// Returns the bytes read, fewer than `size` only at end of file, or -1.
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

// Text this program writes never holds a NUL and every well-formed record
// does, so an old file is told by its first record alone, and the conversion
// reads again only those bytes.
bool holds_only_text(int fd, bool &text)
{
    text = true;
    size_t want = OLD_RECORD_SIZE;
    for (off_t offset = 0;; offset += off_t(want), want = BLOCK_SIZE) {
        ssize_t count = read_fully(fd, old_block, want, offset);
        if (count < 0)
            return false;
        if (std::memchr(old_block, '\0', size_t(count)) != nullptr) {
            text = false;
            return true;
        }
        if (size_t(count) < want)
            return true;
    }
}

bool is_same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool close_written(fd_holder &file)
{
    return ::close(file.release()) == 0;
}

bool link_refused(int error)
{
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK;
}

// Opens a file to read old records from; it must be a regular file, so that
// a FIFO cannot block the run and a symbolic link is not followed. With
// `present` given, a missing file is no failure and is told there.
bool open_regular(fd_holder &file, struct stat &status, const char *path, bool *present,
                  desc_result &result)
{
    file.reset(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (present != nullptr) {
        *present = file.is_open() || errno != ENOENT;
        if (!*present)
            return true;
    }
    if (!file.is_open() && errno == ELOOP) {
        add_failure(result, path, "not a regular file", 0);
        return false;
    }
    if (!file.is_open()) {
        add_failure(result, path, "cannot open", errno);
        return false;
    }
    if (::fstat(file.get(), &status) != 0) {
        add_failure(result, path, "cannot examine", errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        add_failure(result, path, "not a regular file", 0);
        return false;
    }
    return true;
}

bool exists(const char *path, struct stat &status, bool &present, desc_result &result)
{
    present = ::lstat(path, &status) == 0;
    if (!present && errno != ENOENT) {
        add_failure(result, path, "cannot examine", errno);
        return false;
    }
    return true;
}

bool wait_for_lock(int directory, const char *name, desc_result &result)
{
    for (long waited = 0;; waited += LOCK_POLL_MS) {
        if (::flock(directory, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            add_failure(result, name, "cannot lock work directory", errno);
            return false;
        }
        if (waited >= LOCK_WAIT_MS) {
            add_failure(result, name, "another run has held the work directory for 30 seconds", 0);
            return false;
        }
        const struct timespec pause = {0, LOCK_POLL_MS * 1000 * 1000};
        if (::nanosleep(&pause, nullptr) != 0 && errno != EINTR) {
            add_failure(result, name, "cannot wait for the work directory lock", errno);
            return false;
        }
    }
}

bool flush_directory(int directory, const char *name, desc_result &result)
{
    if (::fsync(directory) == 0)
        return true;
    add_failure(result, name, "cannot flush work directory", errno);
    return false;
}

// Converts all of `source` into `target`, a block of records at a time.
bool write_text(int source, const char *source_name, int target, const char *target_name,
                desc_result &result)
{
    off_t written = 0;
    for (off_t offset = 0;; offset += off_t(BLOCK_SIZE)) {
        ssize_t count = read_fully(source, old_block, BLOCK_SIZE, offset);
        if (count < 0) {
            add_failure(result, source_name, "cannot read", errno);
            return false;
        }
        size_t length = records_to_text(old_block, size_t(count), text_block);
        if (!write_fully(target, text_block, length)) {
            add_failure(result, target_name, "cannot write", errno);
            return false;
        }
        // Start each block on its way to the disk while the next is
        // converted, so that the flush at the end waits only for the last.
        if (::sync_file_range(target, written, off_t(length), SYNC_FILE_RANGE_WRITE) != 0) {
            add_failure(result, target_name, "cannot write", errno);
            return false;
        }
        written += off_t(length);
        if (size_t(count) < BLOCK_SIZE)
            return true;
    }
}

// Gives the old bytes the backup name without ever replacing a file there:
// a hard link, or a rename that refuses to replace where links are refused.
bool make_backup(const desc_names &names, backup_step &step, desc_result &result)
{
    if (::link(names.database, names.backup) == 0) {
        step = backup_step::linked;
        return true;
    }
    int error = errno;
    if (link_refused(error)) {
        if (::renameat2(AT_FDCWD, names.database, AT_FDCWD, names.backup, RENAME_NOREPLACE) == 0) {
            step = backup_step::moved;
            return true;
        }
        error = errno;
    }
    add_failure(result, names.backup,
                error == EEXIST ? "another file already has the backup name" : "cannot make backup",
                error == EEXIST ? 0 : error);
    return false;
}

void undo_backup(const desc_names &names, backup_step step, desc_result &result)
{
    if (step == backup_step::linked && ::unlink(names.backup) != 0)
        add_failure(result, names.backup, "cannot remove the backup made by this run", errno);
    if (step == backup_step::moved &&
        ::renameat2(AT_FDCWD, names.backup, AT_FDCWD, names.database, RENAME_NOREPLACE) != 0)
        add_failure(result, names.database, "cannot move the old file back from its backup", errno);
}

// Where the old bytes come from, and whether the backup is still to be made.
struct desc_source {
    fd_holder file;
    const char *name = nullptr; // null: nothing to convert, the text is empty
    struct stat status {};
    bool needs_backup = false;
    bool already_text = false;
};

bool choose_source(const desc_names &names, desc_source &source, desc_result &result)
{
    struct stat backup;
    bool has_backup = false;
    if (!exists(names.backup, backup, has_backup, result))
        return false;

    bool has_database = false;
    if (!open_regular(source.file, source.status, names.database, &has_database, result))
        return false;
    source.name = has_database ? names.database : nullptr;

    bool database_empty = has_database && source.status.st_size == 0;
    if (has_database && !database_empty) {
        if (!holds_only_text(source.file.get(), source.already_text)) {
            add_failure(result, names.database, "cannot read", errno);
            return false;
        }
        if (source.already_text)
            return true;
        if (has_backup && !is_same_file(backup, source.status)) {
            add_failure(result, names.backup, "another file already has the backup name", 0);
            return false;
        }
        source.needs_backup = !has_backup;
        return true;
    }
    // An empty or missing database: rebuild from a backup that an earlier
    // run made, or else start from what is there.
    if (has_backup) {
        source.name = names.backup;
        return open_regular(source.file, source.status, names.backup, nullptr, result);
    }
    source.needs_backup = has_database;
    return true;
}

// Makes the written text durable before anything depends on it.
bool finish_temp(fd_holder &temp, const char *name, desc_result &result)
{
    if (::fsync(temp.get()) != 0) {
        add_failure(result, name, "cannot flush to disk", errno);
        return false;
    }
    if (!close_written(temp)) {
        add_failure(result, name, "cannot close", errno);
        return false;
    }
    return true;
}

bool move_text_into_place(const desc_names &names, desc_result &result)
{
    if (::rename(names.temp, names.database) == 0)
        return true;
    add_failure(result, names.database, "cannot replace with the text", errno);
    return false;
}

// Makes the backup, writes the text beside the database and renames it over
// the database, flushing to disk before each step that depends on the last,
// so that a crash leaves either the old file or the whole text under the
// database name, and the old bytes always under one name or the other.
void replace_with_text(const desc_names &names, int directory, desc_source &source,
                       desc_result &result)
{
    backup_step step = backup_step::none;
    if (source.needs_backup && !make_backup(names, step, result))
        return;
    fd_holder temp(::open(names.temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!temp.is_open()) {
        add_failure(result, names.temp, "cannot create temporary file", errno);
        undo_backup(names, step, result);
        return;
    }
    // The directory flush before the rename makes the backup name durable,
    // also one that an interrupted run made and could not flush.
    bool replaced = (source.name == nullptr ||
                     write_text(source.file.get(), source.name, temp.get(), names.temp, result)) &&
                    finish_temp(temp, names.temp, result) &&
                    flush_directory(directory, names.database, result) &&
                    move_text_into_place(names, result);
    if (!replaced) {
        if (::unlink(names.temp) != 0)
            add_failure(result, names.temp, "cannot remove temporary file", errno);
        undo_backup(names, step, result);
        return;
    }
    // The text has replaced the old file; only its durability is at stake.
    flush_directory(directory, names.database, result);
}

void convert_locked(const desc_names &names, int directory, desc_result &result)
{
    if (::unlink(names.temp) != 0 && errno != ENOENT) {
        add_failure(result, names.temp, "cannot remove leftover temporary file", errno);
        return;
    }
    desc_source source;
    if (!choose_source(names, source, result) || source.already_text)
        return;
    replace_with_text(names, directory, source, result);
}

constexpr size_t ADDRESS_WIDTH = sizeof(old_desc_record::address);
constexpr size_t DESCRIPTION_WIDTH = sizeof(old_desc_record::description);
constexpr size_t DESCRIPTION_AT = offsetof(old_desc_record, description);

#if defined(__SSE2__) && !defined(DESC_CONVERT_PORTABLE)
// Bit i is set where byte i of the sixteen at `bytes` is NUL.
uint64_t nul_bits(const char *bytes)
{
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
}

// The length of each field's text, up to its first NUL. The record is
// compared sixteen bytes at a time, the last load overlapping the one before
// so that no byte outside the record is read.
void text_lengths(const char *record, size_t &address, size_t &description)
{
    static_assert(ADDRESS_WIDTH == 13 && DESCRIPTION_AT == 13 && OLD_RECORD_SIZE == 78,
                  "the bit positions below follow the record layout");
    uint64_t bytes_0_63 = nul_bits(record) | nul_bits(record + 16) << 16 |
                          nul_bits(record + 32) << 32 | nul_bits(record + 48) << 48;
    uint64_t bytes_64_77 = nul_bits(record + 62) >> 2;
    uint64_t in_address = bytes_0_63 & ((uint64_t(1) << ADDRESS_WIDTH) - 1);
    address = in_address != 0 ? size_t(__builtin_ctzll(in_address)) : ADDRESS_WIDTH;
    // Bytes 13-76; the last byte, 77, is looked at alone.
    uint64_t in_description = bytes_0_63 >> DESCRIPTION_AT | bytes_64_77 << (64 - DESCRIPTION_AT);
    if (in_description != 0)
        description = size_t(__builtin_ctzll(in_description));
    else
        description =
            record[OLD_RECORD_SIZE - 1] == '\0' ? DESCRIPTION_WIDTH - 1 : DESCRIPTION_WIDTH;
}
#else
size_t text_length(const char *field, size_t width)
{
    const void *nul = std::memchr(field, '\0', width);
    return nul != nullptr ? size_t(static_cast<const char *>(nul) - field) : width;
}

void text_lengths(const char *record, size_t &address, size_t &description)
{
    address = text_length(record, ADDRESS_WIDTH);
    description = text_length(record + DESCRIPTION_AT, DESCRIPTION_WIDTH);
}
#endif

// Appends "address:description\n" for one 78-byte record. Each field is
// copied whole, a copy of known size that costs a few moves, and the bytes
// after its text are overwritten by what follows; so `out` needs the room of
// a whole line, TEXT_LINE_MAX.
char *append_line(const char *record, char *out)
{
    size_t address_length, description_length;
    text_lengths(record, address_length, description_length);
    std::memcpy(out, record, ADDRESS_WIDTH);
    out += address_length;
    *out++ = ':';
    std::memcpy(out, record + DESCRIPTION_AT, DESCRIPTION_WIDTH);
    out += description_length;
    *out++ = '\n';
    return out;
}

} // namespace

size_t records_to_text(const char *old, size_t old_size, char *text)
{
    char *out = text;
    size_t whole = old_size - old_size % OLD_RECORD_SIZE;
    for (size_t at = 0; at < whole; at += OLD_RECORD_SIZE)
        out = append_line(old + at, out);
    if (whole < old_size) {
        char padded[OLD_RECORD_SIZE] = {};
        std::memcpy(padded, old + whole, old_size - whole);
        out = append_line(padded, out);
    }
    return size_t(out - text);
}

desc_result convert_desc_file(const char *path)
{
    desc_result result{};
    desc_names names;
    if (!build_names(names, path)) {
        add_failure(result, path, "path too long", ENAMETOOLONG);
        return result;
    }
    fd_holder directory(::open(names.directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.is_open()) {
        add_failure(result, names.database, "cannot open work directory", errno);
        return result;
    }
    if (!wait_for_lock(directory.get(), names.database, result))
        return result;
    termination_held termination;
    if (!termination.held()) {
        add_failure(result, names.database, "cannot hold off termination signals", errno);
        return result;
    }
    convert_locked(names, directory.get(), result);
    return result;
}
