// desc_convert: converts the package's two hardware-address description
// databases in the work directory from the old record layout to text, tells
// what a run would do, or puts the old files back. This file only prints
// and chooses the exit status; the library decides and acts.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "check.h"
#include "convert.h"
#include "foresee.h"
#include "options.h"
#include "output.h"
#include "paths.h"
#include "plan.h"
#include "revert.h"
#include "signals.h"
#include "work_directory.h"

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
    put_out(text);
}

// Progress and errors read in order on a terminal only if stdout goes first.
void flush_stdout()
{
    stdout_error = flush_out();
}

// "[record N: ]what[: reason]", as both a run and a check tell a failure.
void describe(const desc_failure &failure, char (&out)[REASON_MAX])
{
    char record[32] = "";
    if (failure.record != 0)
        std::snprintf(record, sizeof record, "record %llu: ", failure.record);
    std::snprintf(out, sizeof out, "%s%s%s%s", record, message_text(failure.what),
                  failure.error ? ": " : "", failure.error ? std::strerror(failure.error) : "");
}

void report(const char *path, const char *what, int error = 0)
{
    if (error != 0)
        put_err("%s: %s: %s: %s\n", PROGRAM, path, what, std::strerror(error));
    else
        put_err("%s: %s: %s\n", PROGRAM, path, what);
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

// One line for the database: what the action would do, or why it would fail.
void say_verdict(const desc_plan &plan)
{
    const char *path = plan.names.database.message_path;
    if (plan.result.failures != 0) {
        say_would_fail(path, plan.result.failure[0]);
        return;
    }
    char text[REASON_MAX];
    describe_plan(plan, text, sizeof text);
    say(path);
    say(": ");
    say(text);
    say("\n");
}

// The databases are planned here, off the stack: their names and failures
// hold whole paths, and the stack may be small. So are the failures of the
// work directory and of its lock.
desc_plan plans[DATABASE_COUNT];
desc_result directory_result, unlock_result;
// What a check learns of the work directory, once for all its questions.
work_place place;

// Opens and locks the work directory; false where it cannot, told in
// `result`. A wait for another run is said at once.
bool open_locked(const char *path, const chosen_action &chosen, work_directory &directory,
                 desc_result &result)
{
    if (!open_work_directory(path, directory, result))
        return false;
    lock_kind kind = chosen.dry_run ? lock_kind::share : lock_kind::change;
    if (!lock_work_directory(directory, kind, 0, result)) {
        if (result.failure[0].what != desc_message::work_locked)
            return false;
        result = {};
        flush_stdout();
        report(path, message_text(desc_message::waiting));
        if (!lock_work_directory(directory, kind, LOCK_WAIT_MS, result))
            return false;
    }
    if (!chosen.dry_run)
        return true;
    // A check takes no lock of its own making, so it foresees the run's.
    place = place_of(directory.fd.get(), directory.lock.is_open());
    return foresee_locking(place, directory.path, directory.lock_path, result);
}

// Termination signals wait while the databases change and until the lock
// file is gone, so that a stopped run leaves neither half done.
bool hold_termination(const chosen_action &chosen, termination_held &termination)
{
    if (chosen.dry_run)
        return true;
    termination.hold();
    bool held = true;
    for (desc_plan &plan : plans)
        held = termination.held(plan.result, plan.names.database) && held;
    return held;
}

// Examines every database before any is acted on, and gives in `ready`
// those the action can go on with. A cut path may name another file, so it
// is never acted on.
size_t plan_all(const chosen_action &chosen, const work_directory &directory,
                const char *directory_path, desc_plan **ready)
{
    desc_plan *named[DATABASE_COUNT];
    size_t count = 0;
    for (size_t i = 0; i < DATABASE_COUNT; ++i) {
        const char *file_name = DATABASES[i].file_name;
        // The path lives in the lookup's buffer, valid until the next lookup.
        const char *path = locate_in(directory_path, file_name);
        if (locate_in_is_cut(directory_path, file_name))
            fail(plans[i].result, directory.path, desc_message::work_path_too_long, ENAMETOOLONG);
        else if (name_desc_file(plans[i], directory.fd.get(), chosen.action, file_name, path))
            named[count++] = &plans[i];
    }
    return plan_desc_files(named, count, directory.path, ready);
}

void act(const chosen_action &chosen, desc_plan *const *ready, size_t count)
{
    if (chosen.dry_run)
        check_desc_files(ready, count, place);
    else if (chosen.action == desc_action::revert)
        revert_desc_files(ready, count, count == DATABASE_COUNT);
    else
        convert_desc_files(ready, count);
}

void say_progress(const chosen_action &chosen, const database &db)
{
    if (!chosen.dry_run)
        say(chosen.action == desc_action::revert ? db.reverting : db.converting);
}

void tell_outcome(const chosen_action &chosen, const desc_plan &plan)
{
    if (chosen.dry_run) {
        say_verdict(plan);
        return;
    }
    const desc_result &result = plan.result;
    const char *path = plan.names.database.message_path;
    // An empty database where one was expected shows a mistyped work path.
    bool created_empty = chosen.action == desc_action::convert && result.failures == 0 &&
                         plan.examination.situation == desc_situation::nothing_there;
    say(result.failures == 0 ? "done\n" : "failed\n");
    if (result.failures == 0 && !created_empty)
        return;
    flush_stdout(); // what stderr tells follows it
    report_failures(result, path);
    if (created_empty)
        report(path, message_text(desc_message::created_empty));
}

// Where the work directory could not be opened or locked, no database was
// touched; the failure is the directory's, told once.
void tell_directory_failure(const chosen_action &chosen, const desc_result &result)
{
    if (chosen.dry_run) {
        say_would_fail(result.failure[0].path, result.failure[0]);
        return;
    }
    for (size_t i = 0; i < DATABASE_COUNT; ++i) {
        if (i > 0)
            say_progress(chosen, DATABASES[i]);
        say("failed\n");
        flush_stdout();
        if (i == 0)
            report_failures(result, result.failure[0].path);
    }
}

int run(const chosen_action &chosen)
{
    bool reverting = chosen.action == desc_action::revert;
    if (!chosen.dry_run)
        say(reverting ? "\n****** Reverting MAC address databases to the old format\n\n"
                      : "\n****** Converting old MAC address databases to text format\n\n");

    // The work directory was looked up once, and every path is built from
    // it. The first progress line waits for the lock, so that the notice of
    // a wait stands on a line of its own; it is shown before the databases
    // are, which can take a while.
    const char *directory_path = chosen.work_path;
    const char *opened_path = directory_path[0] == '\0' ? "." : directory_path;
    work_directory directory;
    bool usable = open_locked(opened_path, chosen, directory, directory_result);
    say_progress(chosen, DATABASES[0]);
    flush_stdout();
    termination_held termination;
    if (usable) {
        desc_plan *ready[DATABASE_COUNT];
        size_t count = plan_all(chosen, directory, directory_path, ready);
        if (hold_termination(chosen, termination))
            act(chosen, ready, count);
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
        tell_directory_failure(chosen, directory_result);
    }
    if (!unlock_work_directory(directory, unlock_result)) {
        report_failures(unlock_result, directory.lock_path);
        all_done = false;
    }
    if (!chosen.dry_run) {
        say(reverting ? "\nDatabase revert " : "\nDatabase conversion ");
        say(all_done ? "complete\n" : "failed\n");
    }
    flush_stdout();
    if (stdout_error != 0)
        report("standard output", message_text(desc_message::cannot_write), stdout_error);
    return all_done && stdout_error == 0 ? 0 : EXIT_TROUBLE;
}

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null before
// anything else is opened, so that no file of the run takes their place and
// gets the progress text. One poll, asking for no event, tells of all three
// (POLLNVAL: not open); where it fails, each is asked alone.
bool is_closed(const struct pollfd &asked, bool polled)
{
    if (polled)
        return (asked.revents & POLLNVAL) != 0;
    return ::fcntl(asked.fd, F_GETFD) == -1 && errno == EBADF;
}

bool open_standard_descriptors()
{
    struct pollfd standard[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    bool polled = ::poll(standard, 3, 0) >= 0;
    for (const struct pollfd &asked : standard)
        if (is_closed(asked, polled) && ::open("/dev/null", O_RDWR) != asked.fd)
            return false;
    return true;
}

// A closed pipe on stdout is a write error to report, not a reason to stop
// between the two databases; a file-size limit is a write that fails with
// EFBIG, reported and undone like any other.
void ignore_signal(int number, const char *name)
{
    if (std::signal(number, SIG_IGN) == SIG_ERR)
        report(name, message_text(desc_message::cannot_ignore), errno);
}

} // namespace

int main(int argc, char **argv)
{
    if (!open_standard_descriptors())
        return EXIT_TROUBLE; // nowhere to tell it
    ignore_signal(SIGPIPE, "SIGPIPE");
    ignore_signal(SIGXFSZ, "SIGXFSZ");
    chosen_action chosen;
    bool finished = false;
    int status = choose_action(argc, argv, chosen, finished);
    if (status != 0)
        return status;
    if (finished) {
        flush_stdout();
        if (stdout_error == 0)
            return 0;
        report("standard output", message_text(desc_message::cannot_write), stdout_error);
        return EXIT_TROUBLE;
    }
    return run(chosen);
}
