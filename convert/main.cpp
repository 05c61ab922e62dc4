// desc_convert: converts the package's two hardware-address description
// databases in the work directory from the old record layout to text.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "convert.h"
#include "paths.h"

namespace {

const char PROGRAM[] = "desc_convert";

int stdout_error = 0; // the first failure to write standard output

void say(const char *text)
{
    if (std::fputs(text, stdout) == EOF && stdout_error == 0)
        stdout_error = errno;
}

// Progress and errors read in order on a terminal only if stdout goes first.
void flush_stdout()
{
    if (std::fflush(stdout) != 0 && stdout_error == 0)
        stdout_error = errno;
}

void report(const char *path, const char *what, int error)
{
    if (error != 0)
        std::fprintf(stderr, "%s: %s: %s: %s\n", PROGRAM, path, what, std::strerror(error));
    else
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, path, what);
}

// A cut path may name another file, so it is never converted.
desc_result refuse_cut_path(const char *path)
{
    desc_result result{};
    result.failures = 1;
    desc_failure &failure = result.failure[0];
    std::snprintf(failure.path, sizeof failure.path, "%s", path);
    failure.what = "work directory path too long";
    failure.error = ENAMETOOLONG;
    return result;
}

// Converts one database of the work directory, writing its progress line.
bool convert_database(const char *progress, const char *file_name, const char *line_end)
{
    say(progress);
    flush_stdout(); // the wait for another run's lock can take a while
    // The path lives in the lookup's buffer: used at once, before any other lookup.
    const char *path = locate_file(LOC_WORK, file_name);
    desc_result result =
        locate_file_is_cut(LOC_WORK, file_name) ? refuse_cut_path(path) : convert_desc_file(path);
    say(result.failures == 0 ? "done" : "failed");
    say(line_end);
    flush_stdout();
    for (int i = 0; i < result.failures; ++i)
        report(result.failure[i].path, result.failure[i].what, result.failure[i].error);
    return result.failures == 0;
}

} // namespace

int main()
{
    // A closed pipe on stdout is a write error to report, not a reason to
    // stop between the two databases.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        report("SIGPIPE", "cannot ignore", errno);

    say("\n****** Converting old MAC address databases to text format\n\n");
    bool ethernet = convert_database("Converting Ethernet/PLIP database...", "ethernet.desc", "\n");
    bool fddi = convert_database("Converting FDDI database...", "fddi.desc", "\n\n");
    bool converted = ethernet && fddi;
    say(converted ? "Database conversion complete\n" : "Database conversion failed\n");
    flush_stdout();
    if (stdout_error != 0)
        report("standard output", "cannot write", stdout_error);
    return converted && stdout_error == 0 ? 0 : 1;
}
