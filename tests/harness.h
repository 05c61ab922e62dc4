#ifndef DESC_CONVERT_TESTS_HARNESS_H
#define DESC_CONVERT_TESTS_HARNESS_H

// Runs the built desc_convert in real temporary directories and reads back
// what it left there.

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desc_files.h"
#include "text_model.h"

// A fresh directory, removed with all it holds.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    operator const std::string &() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct run_options {
    std::optional<std::string> work_path; // KORVEL_WORK_PATH; unset when empty
    std::vector<std::string> args;        // passed after the program
    std::vector<std::string> wrapper;     // e.g. strace and its flags, before the program
    std::string cwd;                      // where it runs; the test's own by default
    mode_t umask = 022;
    rlim_t file_size_limit = RLIM_INFINITY; // as a shell's ulimit -f sets it
    rlim_t stack_limit = RLIM_INFINITY;     // as ulimit -s sets it; unchanged where infinite
    std::string stdout_path;                // a file to write stdout to instead of capturing it
    bool standard_closed = false;           // start with descriptors 0, 1 and 2 closed
    std::map<std::string, std::string> environment; // more variables, such as DPKG_ROOT
    int timeout_seconds = 60;
    // A moment, as the moments build names it ("name" or "name:N"): the run
    // is of that build, and stops there until the test lets it go on.
    std::string stop_at;
};

// A run in `work_path`, given `args`.
run_options in_work(const std::string &work_path, const std::vector<std::string> &args = {});

struct run_result {
    int status = -1;        // exit status, or 128 + signal
    bool timed_out = false; // killed by the harness
    std::string out, err;
};

// A run in progress, for tests that start several at once or signal one.
struct started_run {
    pid_t pid = -1;
    std::string out_path, err_path;
    int timeout_seconds = 60;
};

// A run of the built program; where `wrapper` runs it as another user
// (setpriv), of a copy of it in a place that anyone may enter.
started_run start_desc_convert(const run_options &options, const scratch_dir &capture);
// That copy, made once.
const std::string &program_anyone_may_run();
run_result finish(const started_run &run);
// Whether the run has ended, leaving it for finish to collect.
bool has_ended(const started_run &run);
run_result run_desc_convert(const run_options &options);

// Waits until a run of `stop_at` is stopped at its moment; false where it
// ended, or ran past its time-out, without reaching it.
bool stopped_at_moment(const started_run &run);
// Lets a run stopped at its moment go on.
void go_on(const started_run &run);
// Starts the run of `options` and waits until it stops at `moment`.
started_run start_stopped(run_options options, const std::string &moment,
                          const scratch_dir &capture);

void sleep_ms(int ms);
// Waits until `ready` holds, looking every few milliseconds for up to
// `timeout_seconds`: a moment told by what can be seen, not by a time.
bool wait_until(const std::function<bool()> &ready, int timeout_seconds = 60);
// Whether a process holds a flock on `path`, as /proc/locks tells: looked
// at without taking a lock, which would be in the holder's way.
bool flock_held(const std::string &path);
// The program that strace runs, as /proc shows strace's child; -1 where
// there is none (yet, or any more).
pid_t traced_child(const started_run &started);
// Sends `signal` to a process a test started, and to nothing else: false for
// an id of 0 or below, which would reach a process group or every process.
bool signal_started(pid_t pid, int signal);
// Waits until the traced program is stopped in the system call `number`, or
// in `or_number` where that is given (another build may take a step by
// another call).
bool wait_until_in_call(const started_run &started, long number, long or_number = -1);
// Starts the run of `options`, held for a second on entry to the `when`th
// `call` (names strace knows, comma-separated; `number` is the call's), with
// `more` strace options besides, and waits until it is held there.
started_run start_held(run_options options, const std::string &call, long number,
                       const scratch_dir &capture, int when = 1,
                       const std::vector<std::string> &more = {}, long or_number = -1);

// An old-layout record: each field padded with NUL to its width, or cut to it.
std::string old_record(const std::string &address, const std::string &description);
// The old-layout database of `count` generated records.
std::string old_database(size_t count);
// A one-record FDDI database, old and as its text, for the cases that meet
// it beside the Ethernet database they are about.
inline const std::string OLD_FDDI = old_record("0000f8a1b2c3", "FDDI concentrator");
inline const std::string FDDI_TEXT = "0000f8a1b2c3:FDDI concentrator\n";
// Writes each of `files`, by name, into `dir`.
void lay_out(const std::string &dir, const std::map<std::string, std::string> &files);
// Saves a file as editors and package tools do: written beside, renamed over.
void save_by_rename(const std::string &path, const std::string &bytes);

// The stdout of a run, given which databases it converted (or reverted).
std::string expected_stdout(bool ethernet_done, bool fddi_done, bool reverting = false);

// The phrases a line of --check (and of --check --revert) may give, the
// closed list the manual promises to scripts: a line is a path, ": ", one of
// them, then the end of the line, or a space or a colon and what may change.
inline const std::vector<std::string> CHECK_PHRASES = {
    "would convert", "already text", "would rebuild from the backup",
    "would create an empty database", "would fail"};
inline const std::vector<std::string> REVERT_CHECK_PHRASES = {
    "would revert", "already in the old layout", "would fail"};
// The first line of a check's output `out` that is not in that form, a line
// for each of `paths` in turn, each with one of `phrases`; empty where all
// are.
std::string off_the_check_form(const std::string &out, const std::vector<std::string> &paths,
                               const std::vector<std::string> &phrases);

std::optional<std::string> read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// Names and contents of the regular files in a directory; other entries read
// as "<not a regular file>". A run leaves no lock file, so it is among them.
std::map<std::string, std::string> snapshot(const std::string &dir);
std::vector<std::string> names_in(const std::string &dir);
bool same_inode(const std::string &a, const std::string &b);

// The words of the tested program's C library for an errno, as its
// messages end with them.
std::string error_text(int error);

bool have_program(const std::string &name);
// Sets an inode flag with chattr; why it cannot be set here, or "".
std::string set_flag(const std::string &flag, const std::string &path);
// Runs a shell command with its output thrown away; true where it succeeded.
bool shell(const std::string &command);
// Why strace cannot be used here (missing, or ptrace refused), or empty.
const std::string &strace_unusable();
// Why this is not real root (another user, or fakeroot's imitation), or empty.
const std::string &not_root();

// For tests that trace the run: `Base`, skipped, saying why, where strace
// cannot trace.
template <typename Base = ::testing::Test> class traced : public Base {
protected:
    void SetUp() override
    {
        if (!strace_unusable().empty())
            GTEST_SKIP() << strace_unusable();
        Base::SetUp();
    }
};
using traced_test = traced<>;
template <typename T>
class traced_table : public traced_test, public ::testing::WithParamInterface<T> {
};

// Compares file contents without printing megabytes: sizes and the first
// difference.
::testing::AssertionResult same_bytes(const std::optional<std::string> &actual,
                                      const std::string &expected);

// Compares two snapshots without printing megabytes: the names only one
// holds, and for each file that differs, its sizes and first difference.
::testing::AssertionResult same_files(const std::map<std::string, std::string> &actual,
                                      const std::map<std::string, std::string> &expected);

/// strace and its options, to stand before the program: following children,
/// quiet, its log to `log`, and each of `options` (such as "--inject=...").
std::vector<std::string> strace_wrapper(const std::vector<std::string> &options,
                                        const std::string &log = "/dev/null");

// One system call of a run, as strace's `when=` counts it: the Nth call of
// that name.
struct traced_call {
    std::string name;
    int occurrence;
    std::string line; // as strace printed it, arguments and result
};

// The calls of the given names that desc_convert makes itself, after the
// dynamic loader is done, in the order it makes them; each is numbered as
// strace counts it, the loader's calls among them. A wrapper given in `options` holds
// more options for strace, such as an injection.
std::vector<traced_call> trace_calls(run_options options, const std::vector<std::string> &names);
// Those of them named `name` that act on the file `path`, as strace's -y
// names the file of each descriptor: a call picked by what it acts on.
std::vector<traced_call> calls_on(run_options options, const std::string &name,
                                  const std::string &path);

#endif
