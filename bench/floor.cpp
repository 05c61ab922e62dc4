// The least that a safe conversion or revert of one database must do, given
// the finished text: the floor the bench holds desc_convert to.
//
//   desc_convert_floor convert TEXT DIR        write TEXT as DIR/ethernet.desc's text
//   desc_convert_floor read-convert TEXT DIR   the same, reading the old file first
//   desc_convert_floor revert DIR              put DIR/ethernet.desc-1.3.0 back
//   desc_convert_floor time COMMAND...         run COMMAND, and tell its wall time,
//                                              CPU time and peak memory
//
// A conversion writes the text in 1 MiB writes, starting writeback as it
// goes, flushes it, links the backup, creates the empty FDDI database,
// flushes the directory, renames, and flushes the directory again; the
// floor of a conversion from a cold cache reads every old byte first, as a
// conversion must. A revert reads the text and the backup once each, renames
// the backup over the text, and flushes the directory. Every error ends it
// with status 1.

// Like desc_convert, it needs nothing but libc, so that neither pays for
// loading a runtime the other does not. The bench times every command
// through it: a child's peak memory counts the pages of its parent at the
// fork, and this parent has few.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(1);
}

const size_t CHUNK = 1 << 20;
char buffer[CHUNK];

void read_whole(int directory, const char *name)
{
    int fd = openat(directory, name, O_RDONLY);
    if (fd < 0)
        die(name);
    for (ssize_t count; (count = read(fd, buffer, CHUNK)) != 0;)
        if (count < 0)
            die(name);
    close(fd);
}

void convert(const char *text_path, const char *dir_path, bool reads_old)
{
    int directory = open(dir_path, O_RDONLY | O_DIRECTORY);
    if (directory >= 0 && reads_old)
        read_whole(directory, "ethernet.desc");
    int text = open(text_path, O_RDONLY);
    int temp = openat(directory, "ethernet.desc.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (directory < 0 || text < 0 || temp < 0)
        die("open");
    off_t written = 0;
    for (ssize_t count; (count = read(text, buffer, CHUNK)) != 0;) {
        if (count < 0 || write(temp, buffer, size_t(count)) != count)
            die("copy");
        if (sync_file_range(temp, written, count, SYNC_FILE_RANGE_WRITE) != 0)
            die("sync_file_range");
        written += count;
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
    read_whole(directory, "ethernet.desc");
    read_whole(directory, "ethernet.desc-1.3.0");
    if (renameat(directory, "ethernet.desc-1.3.0", directory, "ethernet.desc") != 0 ||
        fsync(directory) != 0)
        die("rename");
}

double seconds(const struct timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Runs the command and prints "wall-seconds cpu-seconds peak-KiB status" on
// standard error, which the bench keeps for itself.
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
