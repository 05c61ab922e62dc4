// desc_convert: converts the package's two hardware-address description
// databases in the work directory from the old record layout to text, tells
// what a run would do, or puts the old files back.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "check.h"
#include "convert.h"
#include "messages.h"
#include "paths.h"
#include "revert.h"

#ifndef DESC_CONVERT_VERSION
#error "the build gives the version"
#endif

namespace {

const char PROGRAM[] = "desc_convert";

enum class action { convert, check, revert, check_revert };

enum { EXIT_TROUBLE = 1, EXIT_USAGE = 2 };

enum { OPTION_REVERT = 256 }; // a long option only

enum { REASON_MAX = 512 };

constexpr long LOCK_WAIT_MS = 30 * 1000L;

struct database {
    const char *file_name;
    const char *converting; // progress, without a line end
    const char *reverting;
};

const database DATABASES[] = {
    {"ethernet.desc", "Converting Ethernet/PLIP database...",
     "Reverting Ethernet/PLIP database..."},
    {"fddi.desc", "Converting FDDI database...", "Reverting FDDI database..."},
};
constexpr size_t DATABASE_COUNT = sizeof DATABASES / sizeof DATABASES[0];
static_assert(DATABASE_COUNT <= DESC_FILES_MAX, "one action takes every database");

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

void report_failures(const desc_result &result, const char *path)
{
    char text[REASON_MAX];
    for (int i = 0; i < result.failures; ++i) {
        describe(result.failure[i], text);
        report(result.failure[i].path, text);
    }
    if (result.untold != 0) {
        std::snprintf(text, sizeof text, "and %d more failures", result.untold);
        report(path, text);
    }
}

const char *check_verdict(const desc_result &result, char (&out)[REASON_MAX])
{
    switch (result.situation) {
    case desc_situation::old_without_backup:
    case desc_situation::backup_copied_back:
    case desc_situation::interrupted:
    case desc_situation::interrupted_copy:
    case desc_situation::revert_interrupted:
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

const char *check_revert_verdict(const desc_result &result)
{
    switch (revert_step_of(result.situation)) {
    case revert_step::restore:
    case revert_step::finish:
        return "would revert";
    case revert_step::nothing:
        return "already in the old layout";
    case revert_step::no_backup:
    case revert_step::impossible:
        break; // these always come with the failure that says why
    }
    return "would fail";
}

// One line for the database: what a run would do, or why it would fail.
void say_verdict(action chosen, const char *path, const desc_result &result)
{
    char text[REASON_MAX];
    say(path);
    say(": ");
    if (result.failures == 0) {
        say(chosen == action::check ? check_verdict(result, text) : check_revert_verdict(result));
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

bool is_dry_run(action chosen)
{
    return chosen == action::check || chosen == action::check_revert;
}

// The open, locked work directory, or why there is none. A wait for another
// run is said at once.
work_directory open_locked(const char *path, action chosen)
{
    work_directory directory = open_work_directory(path);
    if (!directory.fd.is_open())
        return directory;
    lock_kind kind = is_dry_run(chosen) ? lock_kind::look : lock_kind::change;
    lock_state state = lock_work_directory(directory, kind, 0);
    if (state == lock_state::busy) {
        flush_stdout();
        report(path, desc_message::waiting);
        state = lock_work_directory(directory, kind, LOCK_WAIT_MS);
    }
    if (state == lock_state::busy) {
        directory.what = desc_message::work_locked;
        directory.error = 0;
    }
    if (state != lock_state::held)
        directory.fd.reset(-1);
    return directory;
}

// Examines every database before any is acted on. A cut path may name
// another file, so it is never acted on.
void plan_all(desc_plan *plans, const work_directory &directory, const char *directory_path)
{
    for (size_t i = 0; i < DATABASE_COUNT; ++i) {
        const char *file_name = DATABASES[i].file_name;
        // The path lives in the lookup's buffer, valid until the next lookup.
        const char *path = locate_file(LOC_WORK, file_name);
        if (locate_file_is_cut(LOC_WORK, file_name))
            add_failure(plans[i].result, directory_path, desc_message::work_path_too_long,
                        ENAMETOOLONG);
        else if (!directory.fd.is_open())
            add_failure(plans[i].result, path, directory.what, directory.error);
        else
            plans[i] = plan_desc_file(directory, file_name, path);
    }
}

void act(action chosen, desc_plan *plans)
{
    switch (chosen) {
    case action::convert:
        convert_desc_files(plans, DATABASE_COUNT);
        break;
    case action::revert:
        revert_desc_files(plans, DATABASE_COUNT);
        break;
    case action::check:
        for (size_t i = 0; i < DATABASE_COUNT; ++i)
            check_desc_file(plans[i]);
        break;
    case action::check_revert:
        for (size_t i = 0; i < DATABASE_COUNT; ++i)
            check_revert_desc_file(plans[i]);
        break;
    }
}

void tell_outcome(action chosen, const desc_plan &plan)
{
    const desc_result &result = plan.result;
    const char *path = plan.names.database.message_path;
    if (is_dry_run(chosen)) {
        say_verdict(chosen, path, result);
        return;
    }
    say(result.failures == 0 ? "done\n" : "failed\n");
    flush_stdout();
    report_failures(result, path);
    // Callers rely on the empty database; a mistyped work path then shows.
    if (chosen == action::convert && result.failures == 0 &&
        result.situation == desc_situation::nothing_there)
        report(path, desc_message::created_empty);
}

void say_progress(action chosen, const database &db)
{
    if (!is_dry_run(chosen))
        say(chosen == action::revert ? db.reverting : db.converting);
}

int run(action chosen)
{
    if (!is_dry_run(chosen))
        say(chosen == action::revert
                ? "\n****** Reverting MAC address databases to the old format\n\n"
                : "\n****** Converting old MAC address databases to text format\n\n");
    say_progress(chosen, DATABASES[0]);
    flush_stdout(); // the wait for another process's lock can take a while

    const char *directory_path = directory_of(LOC_WORK);
    if (directory_path == nullptr || directory_path[0] == '\0')
        directory_path = ".";
    work_directory directory = open_locked(directory_path, chosen);
    desc_plan plans[DATABASE_COUNT];
    plan_all(plans, directory, directory_path);
    act(chosen, plans);

    bool all_done = true;
    for (size_t i = 0; i < DATABASE_COUNT; ++i) {
        if (i > 0)
            say_progress(chosen, DATABASES[i]);
        tell_outcome(chosen, plans[i]);
        all_done = all_done && plans[i].result.failures == 0;
    }
    if (!is_dry_run(chosen)) {
        say(chosen == action::revert ? "\nDatabase revert " : "\nDatabase conversion ");
        say(all_done ? "complete\n" : "failed\n");
    }
    flush_stdout();
    if (stdout_error != 0)
        report("standard output", desc_message::cannot_write, stdout_error);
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
                "  -n, --check     tell what a run (or with --revert, a revert) would do\n"
                "                  for each database; change nothing\n"
                "      --revert    put the old files back where the texts are as converted\n"
                "  -h, --help      show this help and exit\n"
                "  -V, --version   show the version and exit\n"
                "\n"
                "Words that are not options are ignored, and named on standard error.\n"
                "\n"
                "Environment:\n"
                "  KORVEL_WORK_PATH  the work directory (default: %s);\n"
                "                    set to the empty string, the current directory\n"
                "\n"
                "Files, in the work directory:\n"
                "  ethernet.desc, fddi.desc               the databases\n"
                "  ethernet.desc-1.3.0, fddi.desc-1.3.0   the old files, kept by the conversion\n"
                "  *.desc.desc_convert-tmp                a text being written\n"
                "  %s                      the lock a run holds\n"
                "\n"
                "Exit status: 0 when both databases are done (with --check: would be),\n"
                "1 when either failed or standard output could not be written,\n"
                "2 for a wrong option.\n",
                PROGRAM, default_directory(LOC_WORK), LOCK_FILE_NAME);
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

// Words after the options stay ignored, as package scripts may pass their
// own, but each is named. One that begins with '-' is an option that came
// too late (after "--", or where POSIXLY_CORRECT ended the options): a dry
// run must never turn into a real one.
int look_at_words(int argc, char **argv)
{
    char problem[256];
    for (int i = optind; i < argc; ++i) {
        if (argv[i][0] == '-') {
            std::snprintf(problem, sizeof problem, "option '%.200s' after the words", argv[i]);
            return usage_error(problem);
        }
    }
    for (int i = optind; i < argc; ++i)
        std::fprintf(stderr, "%s: ignoring '%s': the work directory comes from KORVEL_WORK_PATH\n",
                     PROGRAM, argv[i]);
    return 0;
}

const struct option LONG_OPTIONS[] = {
    {"check", no_argument, nullptr, 'n'},
    {"revert", no_argument, nullptr, OPTION_REVERT},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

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
    if (int status = look_at_words(argc, argv); status != 0)
        return status;
    chosen = check && revert ? action::check_revert
             : check         ? action::check
             : revert        ? action::revert
                             : action::convert;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // A closed pipe on stdout is a write error to report, not a reason to
    // stop between the two databases.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        report("SIGPIPE", desc_message::cannot_ignore, errno);
    action chosen = action::convert;
    bool finished = false;
    int status = choose_action(argc, argv, chosen, finished);
    if (status != 0)
        return status;
    if (finished) {
        flush_stdout();
        if (stdout_error == 0)
            return 0;
        report("standard output", desc_message::cannot_write, stdout_error);
        return EXIT_TROUBLE;
    }
    return run(chosen);
}
