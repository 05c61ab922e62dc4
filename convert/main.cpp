// desc_convert: converts the package's two hardware-address description
// databases in the work directory from the old record layout to text, tells
// what a run would do, or puts the old files back.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "check.h"
#include "convert.h"
#include "foresee.h"
#include "messages.h"
#include "options.h"
#include "paths.h"
#include "revert.h"
#include "signals.h"

namespace {

const char PROGRAM[] = "desc_convert";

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

void report_failure(const desc_failure &failure)
{
    char text[REASON_MAX];
    describe(failure, text);
    report(failure.path, text);
}

void report_failures(const desc_result &result, const char *path)
{
    for (int i = 0; i < result.failures; ++i)
        report_failure(result.failure[i]);
    if (result.untold != 0) {
        char text[REASON_MAX];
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

// One line: the file's path, and why the action would fail.
void say_would_fail(const char *path, const desc_failure &failure)
{
    char text[REASON_MAX];
    say(path);
    say(": would fail: ");
    if (std::strcmp(failure.path, path) != 0) {
        say(failure.path);
        say(": ");
    }
    describe(failure, text);
    say(text);
    say("\n");
}

// One line for the database: what a run would do, or why it would fail.
void say_verdict(action chosen, const char *path, const desc_result &result)
{
    if (result.failures != 0) {
        say_would_fail(path, result.failure[0]);
        return;
    }
    char text[REASON_MAX];
    say(path);
    say(": ");
    say(chosen == action::check ? check_verdict(result, text) : check_revert_verdict(result));
    say("\n");
}

// The databases are planned here, off the stack: their names and failures
// hold whole paths, and the stack may be small.
desc_plan plans[DATABASE_COUNT];

// Opens and locks the work directory; false where it cannot, told in
// `failure`. A wait for another run is said at once.
bool open_locked(const char *path, action chosen, work_directory &directory, desc_failure &failure)
{
    if (!open_work_directory(path, directory, failure))
        return false;
    lock_kind kind = is_dry_run(chosen) ? lock_kind::look : lock_kind::change;
    if (!lock_work_directory(directory, kind, 0, failure)) {
        if (failure.what != desc_message::work_locked)
            return false;
        flush_stdout();
        report(path, desc_message::waiting);
        if (!lock_work_directory(directory, kind, LOCK_WAIT_MS, failure))
            return false;
    }
    // A check takes no lock of its own making, so it foresees the run's.
    return !is_dry_run(chosen) || foresee_locking(directory.fd.get(), directory.lock_path, failure);
}

// Termination signals wait while the databases change and until the lock
// file is gone, so that a stopped run leaves neither half done.
bool hold_termination(action chosen, std::optional<termination_held> &termination)
{
    if (is_dry_run(chosen))
        return true;
    termination.emplace();
    bool held = true;
    for (desc_plan &plan : plans)
        held = termination->held(plan.result, plan.names.database) && held;
    return held;
}

// Examines every database before any is acted on. A cut path may name
// another file, so it is never acted on.
void plan_all(action chosen, desc_plan *plans, const work_directory &directory,
              const char *directory_path)
{
    bool reverting = chosen == action::revert || chosen == action::check_revert;
    for (size_t i = 0; i < DATABASE_COUNT; ++i) {
        const char *file_name = DATABASES[i].file_name;
        // The path lives in the lookup's buffer, valid until the next lookup.
        const char *path = locate_file(LOC_WORK, file_name);
        if (locate_file_is_cut(LOC_WORK, file_name))
            add_failure(plans[i].result, directory_path, desc_message::work_path_too_long,
                        ENAMETOOLONG);
        else
            plans[i] = plan_desc_file(directory, file_name, path, reverting);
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
        check_desc_files(plans, DATABASE_COUNT);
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

// Where the work directory could not be opened or locked, no database was
// touched; the failure is the directory's, told once.
void tell_directory_failure(action chosen, const desc_failure &failure)
{
    if (is_dry_run(chosen)) {
        say_would_fail(failure.path, failure);
        return;
    }
    for (size_t i = 0; i < DATABASE_COUNT; ++i) {
        if (i > 0)
            say_progress(chosen, DATABASES[i]);
        say("failed\n");
        flush_stdout();
        if (i == 0)
            report_failure(failure);
    }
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
    work_directory directory;
    desc_failure failure;
    bool usable = open_locked(directory_path, chosen, directory, failure);
    std::optional<termination_held> termination;
    if (usable) {
        plan_all(chosen, plans, directory, directory_path);
        if (hold_termination(chosen, termination))
            act(chosen, plans);
    }
    bool all_done = usable;
    if (usable) {
        for (size_t i = 0; i < DATABASE_COUNT; ++i) {
            if (i > 0)
                say_progress(chosen, DATABASES[i]);
            tell_outcome(chosen, plans[i]);
            all_done = all_done && plans[i].result.failures == 0;
        }
    } else {
        tell_directory_failure(chosen, failure);
    }
    if (!unlock_work_directory(directory, failure)) {
        report_failure(failure);
        all_done = false;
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

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null before
// anything else is opened, so that no file of the run takes their place and
// gets the progress text.
bool open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (::open("/dev/null", O_RDWR) != fd)
            return false;
    }
    return true;
}

// A closed pipe on stdout is a write error to report, not a reason to stop
// between the two databases; a file-size limit is a write that fails with
// EFBIG, reported and undone like any other.
void ignore_signal(int number, const char *name)
{
    if (std::signal(number, SIG_IGN) == SIG_ERR)
        report(name, desc_message::cannot_ignore, errno);
}

} // namespace

int main(int argc, char **argv)
{
    if (!open_standard_descriptors())
        return EXIT_TROUBLE; // nowhere to tell it
    ignore_signal(SIGPIPE, "SIGPIPE");
    ignore_signal(SIGXFSZ, "SIGXFSZ");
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
