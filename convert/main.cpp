// desc_convert: converts the package's two hardware-address description
// databases in the work directory from the old record layout to text, tells
// what a run would do, or puts the old files back.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "convert.h"
#include "paths.h"

#ifndef DESC_CONVERT_VERSION
#error "the build gives the version"
#endif

namespace {

const char PROGRAM[] = "desc_convert";

enum class action { convert, check, revert };

enum { EXIT_TROUBLE = 1, EXIT_USAGE = 2 };

enum { OPTION_REVERT = 256 }; // a long option only

enum { REASON_MAX = 512 };

struct database {
    const char *file_name;
    const char *converting; // progress, without a line end
    const char *reverting;
    const char *line_end; // after "done" or "failed"
};

const database DATABASES[] = {
    {"ethernet.desc", "Converting Ethernet/PLIP database...", "Reverting Ethernet/PLIP database...",
     "\n"},
    {"fddi.desc", "Converting FDDI database...", "Reverting FDDI database...", "\n\n"},
};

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

// "[record N: ]what[: reason]", as both a run and a check tell a failure.
void describe(const desc_failure &failure, char (&out)[REASON_MAX])
{
    char record[32] = "";
    if (failure.record != 0)
        std::snprintf(record, sizeof record, "record %llu: ", failure.record);
    std::snprintf(out, sizeof out, "%s%s%s%s", record, failure.what, failure.error ? ": " : "",
                  failure.error ? std::strerror(failure.error) : "");
}

void report(const char *path, const char *what, int error = 0)
{
    if (error != 0)
        std::fprintf(stderr, "%s: %s: %s: %s\n", PROGRAM, path, what, std::strerror(error));
    else
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, path, what);
}

void report_failures(const desc_result &result)
{
    char text[REASON_MAX];
    for (int i = 0; i < result.failures; ++i) {
        describe(result.failure[i], text);
        report(result.failure[i].path, text);
    }
}

desc_result failed(const char *path, const char *what, int error)
{
    desc_result result;
    add_failure(result, path, what, error);
    return result;
}

const char *check_verdict(const desc_result &result, char (&out)[REASON_MAX])
{
    switch (result.situation) {
    case desc_situation::old_without_backup:
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
    case desc_situation::interrupted_copy:
        std::snprintf(out, sizeof out, "would convert %llu record%s", result.records,
                      result.records == 1 ? "" : "s");
        return out;
    case desc_situation::text_without_backup:
    case desc_situation::text_with_backup:
        return "already text";
    case desc_situation::rebuild_from_backup:
        return "would rebuild from the backup";
    case desc_situation::nothing_there:
        return "would create an empty database (neither it nor its backup exists)";
    case desc_situation::backup_in_the_way:
    case desc_situation::not_convertible:
        break; // these always come with the failure that says why
    }
    return "would fail";
}

// One line for the database: what a run would do, or why it would fail.
void say_verdict(const char *path, const desc_result &result)
{
    char text[REASON_MAX];
    say(path);
    say(": ");
    if (result.failures == 0) {
        say(check_verdict(result, text));
    } else {
        const desc_failure &failure = result.failure[0];
        say("would fail: ");
        if (std::strcmp(failure.path, path) != 0) {
            say(failure.path);
            say(": ");
        }
        describe(failure, text);
        say(text);
    }
    say("\n");
}

desc_result act(action chosen, const work_directory &directory, const char *path)
{
    switch (chosen) {
    case action::check:
        return check_desc_file(directory, path);
    case action::revert:
        return revert_desc_file(directory, path);
    default:
        return convert_desc_file(directory, path);
    }
}

// Acts on the database at `path`, opening and locking the work directory
// for the whole run on first use.
desc_result act_on(action chosen, work_directory &directory, bool &opened, const char *path,
                   bool path_is_cut)
{
    // A cut path may name another file, so it is never acted on.
    if (path_is_cut)
        return failed(path, "work directory path too long", ENAMETOOLONG);
    if (!opened) {
        open_work_directory(directory, path);
        opened = true;
    }
    if (!directory.fd.is_open())
        return failed(path, directory.what, directory.error);
    return act(chosen, directory, path);
}

void tell_outcome(action chosen, const database &db, const char *path, const desc_result &result)
{
    if (chosen == action::check) {
        say_verdict(path, result);
        return;
    }
    say(result.failures == 0 ? "done" : "failed");
    say(db.line_end);
    flush_stdout();
    report_failures(result);
    // Callers rely on the empty database; a mistyped work path then shows.
    if (chosen == action::convert && result.failures == 0 &&
        result.situation == desc_situation::nothing_there)
        report(path, "neither the database nor its backup exists; created an empty database");
}

int run(action chosen)
{
    bool progress = chosen != action::check;
    if (progress)
        say(chosen == action::revert
                ? "\n****** Reverting MAC address databases to the old format\n\n"
                : "\n****** Converting old MAC address databases to text format\n\n");
    work_directory directory;
    bool opened = false, all_done = true;
    for (const database &db : DATABASES) {
        if (progress) {
            say(chosen == action::revert ? db.reverting : db.converting);
            flush_stdout(); // the wait for another process's lock can take a while
        }
        // The path lives in the lookup's buffer, valid until the next lookup.
        const char *path = locate_file(LOC_WORK, db.file_name);
        desc_result result =
            act_on(chosen, directory, opened, path, locate_file_is_cut(LOC_WORK, db.file_name));
        tell_outcome(chosen, db, path, result);
        all_done = all_done && result.failures == 0;
    }
    if (progress) {
        say(chosen == action::revert ? "Database revert " : "Database conversion ");
        say(all_done ? "complete\n" : "failed\n");
    }
    flush_stdout();
    if (stdout_error != 0)
        report("standard output", "cannot write", stdout_error);
    return all_done && stdout_error == 0 ? 0 : EXIT_TROUBLE;
}

void usage()
{
    std::printf("Usage: %s [OPTION]...\n"
                "Convert the hardware-address description databases ethernet.desc and\n"
                "fddi.desc of the work directory, in place, from old 78-byte records to\n"
                "text lines \"address:description\", keeping each old file beside the new\n"
                "one with \"-1.3.0\" appended.\n"
                "\n"
                "  -n, --check     tell what a run would do for each database; change nothing\n"
                "      --revert    put the old files back where the texts are as converted\n"
                "  -h, --help      show this help and exit\n"
                "  -V, --version   show the version and exit\n"
                "\n"
                "Environment:\n"
                "  KORVEL_WORK_PATH  the work directory (default: %s);\n"
                "                    set to the empty string, the current directory\n"
                "\n"
                "Files, in the work directory:\n"
                "  ethernet.desc, fddi.desc               the databases\n"
                "  ethernet.desc-1.3.0, fddi.desc-1.3.0   the old files, kept by the conversion\n"
                "  *.desc.desc_convert-tmp                a text being written\n"
                "\n"
                "Exit status: 0 when both databases are done (with --check: would be),\n"
                "1 when either failed or standard output could not be written,\n"
                "2 for a wrong option.\n",
                PROGRAM, default_directory(LOC_WORK));
}

int usage_error(const char *problem)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, problem, PROGRAM);
    return EXIT_USAGE;
}

// The word that getopt_long refused, as the user wrote it.
int option_error(const char *argument)
{
    char problem[256];
    bool known = optopt == 'n' || optopt == 'h' || optopt == 'V' || optopt == OPTION_REVERT;
    if (known) // a known option fails only by being given an argument
        std::snprintf(problem, sizeof problem, "option '%.200s' takes no argument", argument);
    else if (optopt != 0)
        std::snprintf(problem, sizeof problem, "unknown option '-%c'", optopt);
    else
        std::snprintf(problem, sizeof problem, "unknown option '%.200s'", argument);
    return usage_error(problem);
}

const struct option LONG_OPTIONS[] = {
    {"check", no_argument, nullptr, 'n'},
    {"revert", no_argument, nullptr, OPTION_REVERT},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Words that are not options stay ignored: package scripts may pass their
// own arguments through.
int choose_action(int argc, char **argv, action &chosen, bool &finished)
{
    bool check = false, revert = false;
    opterr = 0; // the messages are this program's own
    for (int option; (option = getopt_long(argc, argv, "nhV", LONG_OPTIONS, nullptr)) != -1;) {
        switch (option) {
        case 'n':
            check = true;
            break;
        case OPTION_REVERT:
            revert = true;
            break;
        case 'h':
            usage();
            finished = true;
            return 0;
        case 'V':
            std::printf("%s %s\n", PROGRAM, DESC_CONVERT_VERSION);
            finished = true;
            return 0;
        default:
            return option_error(argv[optind - 1]);
        }
    }
    if (check && revert)
        return usage_error("--check and --revert cannot be used together");
    chosen = check ? action::check : revert ? action::revert : action::convert;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // A closed pipe on stdout is a write error to report, not a reason to
    // stop between the two databases.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        report("SIGPIPE", "cannot ignore", errno);
    action chosen = action::convert;
    bool finished = false;
    int status = choose_action(argc, argv, chosen, finished);
    if (status != 0)
        return status;
    if (finished) {
        flush_stdout();
        if (stdout_error == 0)
            return 0;
        report("standard output", "cannot write", stdout_error);
        return EXIT_TROUBLE;
    }
    return run(chosen);
}
