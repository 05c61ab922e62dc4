// The least that a safe conversion or revert of one database must do: the
// floors the bench holds desc_convert to.
//
//   desc_convert_floor io-convert SIZE DIR   the I/O alone of a conversion of
//                                            DIR/ethernet.desc to a text of SIZE bytes
//   desc_convert_floor convert TEXT DIR      write TEXT as DIR/ethernet.desc's text
//   desc_convert_floor revert DIR            put DIR/ethernet.desc-1.3.0 back, once
//                                            its text is seen to be the database
//   desc_convert_floor time COMMAND...       run COMMAND, and tell its wall time,
//                                            CPU time and peak memory
//
// All read and write in the pieces a conversion uses: the old file 840
// records (65,520 bytes) a read into a page-aligned buffer, the text 64 KiB
// a write, with writeback started every megabyte.
//
// The I/O alone reads the old file and, after each piece, writes as much of
// the text as the pieces so far give, in whole units, from one buffer that
// stays in the cache: it makes no text and reads none, so that nothing it
// reads is what the conversion reads. It flushes the text, links the
// backup, creates the empty FDDI database (as a conversion in this layout
// must, with no flush of its own), flushes the directory, renames, and
// flushes the directory again.
//
// "convert" is the least program, a reference only: given the finished
// text, it writes it with the same steps, reading no old file.
//
// The revert reads the backup a piece at a time, makes each piece's text
// with the program's own field finder, reads as much of the database and
// compares, checks that the database ends where the text does, renames the
// backup over it and flushes the directory.
//
// Every error, and a text that differs, ends it with status 1.

// Like desc_convert, it needs nothing but libc, so that neither pays for
// loading a runtime the other does not. The bench times every command
// through it: a child's peak memory counts the pages of its parent at the
// fork, and this parent has few.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "records.h"

namespace {

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(1);
}

[[noreturn]] void wrong(const char *what)
{
    fprintf(stderr, "desc_convert_floor: %s\n", what);
    exit(1);
}

const size_t PAGE = 4096;
const size_t PIECE = 840 * OLD_RECORD_SIZE; // a conversion's read of old records
const size_t UNIT = 64 << 10;               // a conversion's write of text
const off_t STRETCH = 1 << 20;              // how much text goes before its writeback is started
alignas(PAGE) char piece[PIECE];
alignas(PAGE) char unit[UNIT];
alignas(PAGE) char text[text_size_max(PIECE)];
alignas(PAGE) char compared[text_size_max(PIECE)];

off_t size_of(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        die("fstat");
    return status.st_size;
}

void write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t count = write(fd, bytes, size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            die("write");
        bytes += count;
        size -= size_t(count);
    }
}

ssize_t read_at(int fd, char *buffer, size_t size, off_t at)
{
    for (;;) {
        ssize_t count = pread(fd, buffer, size, at);
        if (count >= 0)
            return count;
        if (errno != EINTR)
            die("read");
    }
}

// Reads exactly `size` bytes at `at`, or fails.
void read_exactly(int fd, char *buffer, size_t size, off_t at)
{
    while (size > 0) {
        ssize_t count = read_at(fd, buffer, size, at);
        if (count == 0)
            wrong("the database ends before its text");
        buffer += count;
        at += count;
        size -= size_t(count);
    }
}

// A text written in order a unit at a time: read from a given text file,
// or where there is none, the one unit in the cache written again.
struct stream {
    int from, to;
    off_t size, done = 0, sent = 0;
};

void advance(stream &s, off_t until)
{
    while (s.done < until) {
        size_t want = until - s.done < off_t(UNIT) ? size_t(until - s.done) : UNIT;
        ssize_t count = ssize_t(want);
        if (s.from >= 0)
            count = read_at(s.from, unit, want, s.done);
        if (count == 0)
            wrong("the text ended early");
        write_all(s.to, unit, size_t(count));
        s.done += count;
        if (s.done - s.sent >= STRETCH) {
            if (sync_file_range(s.to, s.sent, s.done - s.sent, SYNC_FILE_RANGE_WRITE) != 0)
                die("sync_file_range");
            s.sent = s.done;
        }
    }
}

// Reads `old` a piece at a time, and after each piece takes `s` as far as
// the old bytes read so far go, in whole units; then to its end.
void read_along(int old, stream &s)
{
    off_t old_size = size_of(old);
    for (off_t at = 0; at < old_size;) {
        ssize_t count = read_at(old, piece, PIECE, at);
        if (count == 0)
            wrong("the old file ended early");
        at += count;
        advance(s, at * s.size / old_size / off_t(UNIT) * off_t(UNIT));
    }
    advance(s, s.size);
}

int open_directory(const char *path)
{
    int directory = open(path, O_RDONLY | O_DIRECTORY);
    if (directory < 0)
        die(path);
    return directory;
}

// The steps after the text is written: flush it, link the backup, make the
// empty FDDI database, flush the directory, rename, flush it again.
void put_in_place(int directory, int temp, bool flush_empty)
{
    if (fsync(temp) != 0 || close(temp) != 0)
        die("flush the text");
    if (linkat(directory, "ethernet.desc", directory, "ethernet.desc-1.3.0", 0) != 0)
        die("link the backup");
    int empty = openat(directory, "fddi.desc", O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (empty < 0 || (flush_empty && fsync(empty) != 0) || close(empty) != 0)
        die("the empty database");
    if (fsync(directory) != 0 ||
        renameat(directory, "ethernet.desc.tmp", directory, "ethernet.desc") != 0 ||
        fsync(directory) != 0)
        die("rename");
}

int create_temp(int directory)
{
    int temp = openat(directory, "ethernet.desc.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (temp < 0)
        die("ethernet.desc.tmp");
    return temp;
}

void io_convert(const char *text_size, const char *dir_path)
{
    char *end = nullptr;
    long long size = strtoll(text_size, &end, 10);
    if (*text_size == '\0' || *end != '\0' || size < 0)
        wrong("not a size of text");
    memset(unit, 'x', UNIT); // the unit is in the cache before the reads start
    int directory = open_directory(dir_path);
    int old = openat(directory, "ethernet.desc", O_RDONLY);
    if (old < 0)
        die("ethernet.desc");
    int temp = create_temp(directory);
    stream written{-1, temp, off_t(size)};
    read_along(old, written);
    close(old);
    put_in_place(directory, temp, false);
}

void least(const char *text_path, const char *dir_path)
{
    int directory = open_directory(dir_path);
    int given = open(text_path, O_RDONLY);
    if (given < 0)
        die(text_path);
    int temp = create_temp(directory);
    stream written{given, temp, size_of(given)};
    advance(written, written.size);
    close(given);
    put_in_place(directory, temp, true);
}

void revert(const char *dir_path)
{
    int directory = open_directory(dir_path);
    int database = openat(directory, "ethernet.desc", O_RDONLY);
    int backup = openat(directory, "ethernet.desc-1.3.0", O_RDONLY);
    if (database < 0 || backup < 0)
        die("open");
    off_t text_at = 0;
    for (off_t at = 0;;) {
        ssize_t count = read_at(backup, piece, PIECE, at);
        if (count == 0)
            break;
        at += count;
        line_feed_at found;
        size_t size = records_to_text(piece, size_t(count), text, found);
        if (found.field != desc_field::none)
            wrong("a record holds a line feed");
        read_exactly(database, compared, size, text_at);
        if (memcmp(text, compared, size) != 0)
            wrong("the database is not the backup's text");
        text_at += off_t(size);
    }
    char past;
    if (read_at(database, &past, 1, text_at) != 0)
        wrong("the database goes on past the backup's text");
    close(database);
    close(backup);
    if (renameat(directory, "ethernet.desc-1.3.0", directory, "ethernet.desc") != 0 ||
        fsync(directory) != 0)
        die("rename");
}

double seconds(const struct timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Runs the command and prints "wall-seconds cpu-seconds peak-KiB status" on
// descriptor 3, which the bench keeps for itself.
int time_command(char **command)
{
    struct timespec start, end;
    if (fcntl(3, F_SETFD, FD_CLOEXEC) != 0) // the report is the bench's, not the command's
        die("the report's descriptor");
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        execvp(command[0], command);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        die("wait4");
    clock_gettime(CLOCK_MONOTONIC, &end);
    double wall = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    dprintf(3, "%.9f %.9f %ld %d\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime),
            usage.ru_maxrss, code);
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "time") == 0)
        return time_command(argv + 2);
    if (argc == 4 && strcmp(argv[1], "io-convert") == 0)
        io_convert(argv[2], argv[3]);
    else if (argc == 4 && strcmp(argv[1], "convert") == 0)
        least(argv[2], argv[3]);
    else if (argc == 3 && strcmp(argv[1], "revert") == 0)
        revert(argv[2]);
    else
        return 2;
    return 0;
}
