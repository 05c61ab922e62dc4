// The least that a safe conversion or revert of one database must do, given
// the finished text: the floor the bench holds desc_convert to.
//
//   desc_convert_floor convert TEXT DIR        write TEXT as DIR/ethernet.desc's text
//   desc_convert_floor read-convert TEXT DIR   the same, reading the old file along
//   desc_convert_floor revert DIR              put DIR/ethernet.desc-1.3.0 back
//   desc_convert_floor time COMMAND...         run COMMAND, and tell its wall time,
//                                              CPU time and peak memory
//
// It reads and writes in the pieces a conversion uses: the old file 840
// records (65,520 bytes) a read, the text 64 KiB a write, with writeback
// started every megabyte. A conversion writes the text, flushes it, links
// the backup, creates the empty FDDI database, flushes the directory,
// renames, and flushes the directory again; the floor that reads the old
// file reads it along, a piece and then as much of the text as the pieces
// so far give, since a conversion in flat memory cannot read it all first.
// A revert reads the backup and the text along in the same way, renames
// the backup over the text, and flushes the directory. Every error ends it
// with status 1.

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

namespace {

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(1);
}

const size_t PIECE = 840 * 78; // a conversion's read of old records
const size_t UNIT = 64 << 10;  // a conversion's write of text
const off_t STRETCH = 1 << 20; // how much text goes before its writeback is started
char piece[PIECE], unit[UNIT];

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

// A file read in order a unit at a time, and written on where it has
// somewhere to go.
struct stream {
    int from, to;
    off_t size, done = 0, sent = 0;
};

void advance(stream &s, off_t until)
{
    while (s.done < until) {
        size_t want = until - s.done < off_t(UNIT) ? size_t(until - s.done) : UNIT;
        ssize_t count = read_at(s.from, unit, want, s.done);
        if (count == 0)
            die("the text ended early");
        s.done += count;
        if (s.to < 0)
            continue;
        write_all(s.to, unit, size_t(count));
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
            die("the old file ended early");
        at += count;
        advance(s, at * s.size / old_size / off_t(UNIT) * off_t(UNIT));
    }
    advance(s, s.size);
}

void convert(const char *text_path, const char *dir_path, bool reads_old)
{
    int directory = open(dir_path, O_RDONLY | O_DIRECTORY);
    int text = open(text_path, O_RDONLY);
    int temp = openat(directory, "ethernet.desc.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (directory < 0 || text < 0 || temp < 0)
        die("open");
    stream written{text, temp, size_of(text)};
    if (reads_old) {
        int old = openat(directory, "ethernet.desc", O_RDONLY);
        if (old < 0)
            die("ethernet.desc");
        read_along(old, written);
        close(old);
    } else {
        advance(written, written.size);
    }
    if (fsync(temp) != 0 || close(temp) != 0)
        die("flush the text");
    if (linkat(directory, "ethernet.desc", directory, "ethernet.desc-1.3.0", 0) != 0)
        die("link the backup");
    int empty = openat(directory, "fddi.desc", O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (empty < 0 || fsync(empty) != 0 || close(empty) != 0)
        die("the empty database");
    if (fsync(directory) != 0 ||
        renameat(directory, "ethernet.desc.tmp", directory, "ethernet.desc") != 0 ||
        fsync(directory) != 0)
        die("rename");
}

void revert(const char *dir_path)
{
    int directory = open(dir_path, O_RDONLY | O_DIRECTORY);
    if (directory < 0)
        die(dir_path);
    int text = openat(directory, "ethernet.desc", O_RDONLY);
    int backup = openat(directory, "ethernet.desc-1.3.0", O_RDONLY);
    if (text < 0 || backup < 0)
        die("open");
    stream read{text, -1, size_of(text)};
    read_along(backup, read);
    close(text);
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
    if (argc == 4 && strcmp(argv[1], "convert") == 0)
        convert(argv[2], argv[3], false);
    else if (argc == 4 && strcmp(argv[1], "read-convert") == 0)
        convert(argv[2], argv[3], true);
    else if (argc == 3 && strcmp(argv[1], "revert") == 0)
        revert(argv[2]);
    else
        return 2;
    return 0;
}
