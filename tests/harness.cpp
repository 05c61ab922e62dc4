/*
 * Runs the program under test in a child process and gathers what it printed, how it ended and
 * what it left on disk. A run is started with its output sent to files in a scratch directory, may
 * be held at a named moment or inside a system call while the test changes something, and is then
 * finished, which collects the child and reads those files; the scratch directory must outlive
 * that. Around this stand builders of old databases and expected output, comparisons of files, and
 * readers of strace logs and /proc. Set-up that fails throws, while a run that misses its moment
 * is marked as a test failure.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Takes the reason from errno, so it must be called before anything else can change that.
[[noreturn]] void fail_setup(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// In the child between fork and exec, which exits 127 where the set-up
// fails; the test process has one thread, so the child may set up freely.
void redirect(int target, const char *path, int flags)
{
    // The mode counts where the file is created, and the run's umask is already set by then: with
    // 077, 0644 becomes 0600.
    int fd = open(path, flags, 0644);
    if (fd < 0 || dup2(fd, target) < 0)
        _exit(127);
    close(fd);
}

} // namespace

scratch_dir::scratch_dir()
{
    // mkdtemp writes the name it chose over the six X's, so the pattern holds the real path
    // afterwards.
    std::string pattern = std::filesystem::temp_directory_path() / "desc_convert_test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail_setup("mkdtemp");
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    // The overload that takes an error code does not throw for a file that cannot be removed,
    // which in a destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// A copy of the program that any user may run, for runs as another user:
// the build tree may lie where only its owner can enter.
class program_for_anyone {
public:
    program_for_anyone()
    {
        std::filesystem::path dir = std::filesystem::path(directory_.path());
        path_ = dir / "desc_convert";
        std::filesystem::copy_file(DESC_CONVERT_BIN, path_);
        // mkdtemp makes its directory for the owner alone, so both the directory and the copy have
        // to be opened to others.
        if (chmod(directory_.path().c_str(), 0755) != 0 || chmod(path_.c_str(), 0755) != 0)
            fail_setup("chmod " + path_);
    }
    const std::string &path() const { return path_; }

private:
    scratch_dir directory_;
    std::string path_;
};

// Looks at the first word of the wrapper alone: setpriv behind another wrapper does not count.
bool runs_as_another_user(const run_options &options)
{
    return !options.wrapper.empty() && options.wrapper[0] == "setpriv";
}

} // namespace

std::string error_text(int error)
{
#if DESC_CONVERT_TESTED_MUSL
    // The errors the tests name whose words musl's strerror and glibc's,
    // which the tests are built with, differ in.
    switch (error) {
    case EIO:
        return "I/O error";
    case ENAMETOOLONG:
        return "Filename too long";
    }
#endif
    return std::strerror(error);
}

// The copy is made at the first call and shared by later ones; its directory goes when the test
// process exits.
const std::string &program_anyone_may_run()
{
    static const program_for_anyone copy;
    return copy.path();
}

// Returns as soon as the child is forked, without waiting for it. Each started run should be
// passed to finish, which collects the child.
started_run start_desc_convert(const run_options &options, const scratch_dir &capture)
{
    static int runs = 0;
    started_run run;
    // The counter gives every run its own file names, such as out1 and err1, so that several runs
    // can share one capture directory.
    std::string tag = std::to_string(++runs);
    run.out_path = options.stdout_path.empty() ? capture / ("out" + tag) : options.stdout_path;
    run.err_path = capture / ("err" + tag);
    run.timeout_seconds = options.timeout_seconds;

    // The command line is the wrapper's words, then the program, then its arguments. A run to be
    // stopped needs the binary that knows the moments, so that choice comes before the copy for
    // other users.
    std::vector<std::string> words = options.wrapper;
    words.push_back(!options.stop_at.empty()        ? DESC_CONVERT_MOMENTS_BIN
                    : runs_as_another_user(options) ? program_anyone_may_run()
                                                    : DESC_CONVERT_BIN);
    words.insert(words.end(), options.args.begin(), options.args.end());
    // The pointers lead into `words`, which must not change from here on. All of this is built
    // before the fork, so the child finds it ready.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    run.pid = fork();
    if (run.pid < 0)
        fail_setup("fork");
    if (run.pid == 0) {
        setpgid(0, 0); // so that a time-out kills strace and its child together
        umask(options.umask);
        // Soft and hard limit are the same, so the program cannot raise its own again. The limit
        // also covers the files that capture its output.
        struct rlimit limit = {options.file_size_limit, options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(127);
        struct rlimit stack = {options.stack_limit, options.stack_limit};
        if (options.stack_limit != RLIM_INFINITY && setrlimit(RLIMIT_STACK, &stack) != 0)
            _exit(127);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(127);
        // Without a work path the variable is removed, so that one set in the tester's own
        // environment does not reach the program.
        if (options.work_path)
            setenv("KORVEL_WORK_PATH", options.work_path->c_str(), 1);
        else
            unsetenv("KORVEL_WORK_PATH");
        // These come after the work path, so an entry for the same variable replaces it.
        for (const auto &[name, value] : options.environment)
            setenv(name.c_str(), value.c_str(), 1);
        if (!options.stop_at.empty())
            setenv("DESC_CONVERT_STOP_AT", options.stop_at.c_str(), 1);
        if (!options.wrapper.empty())
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // LeakSanitizer cannot work under ptrace
        // No capture files are made in this case; finish reads missing ones as empty output.
        if (options.standard_closed) {
            // Nothing else is open: descriptors 0 to 2 are the first free.
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
        } else {
            redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
            redirect(STDOUT_FILENO, run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
            redirect(STDERR_FILENO, run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        }
        // execvp looks along PATH, which finds wrappers given by bare name such as strace. It
        // returns only on failure, and finish then reports status 127.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return run;
}

// Waits for the run to end, killing it once its time is up, and reads what it printed. A run that
// is stopped does not count as ended here, so it must be continued first or it will last until the
// time-out.
run_result finish(const started_run &run)
{
    run_result result;
    int status = 0;
    struct timespec tick = {0, 5 * 1000 * 1000};
    for (long waited = 0;; waited += 5) {
        pid_t done = waitpid(run.pid, &status, WNOHANG);
        if (done == run.pid)
            break;
        if (done < 0 && errno != EINTR)
            fail_setup("waitpid");
        // The count adds up the pauses and leaves out the time spent between them, so the real
        // limit is a little longer. After the kill the loop goes on until the child has been
        // collected, and the flag keeps the kill from being repeated.
        if (!result.timed_out && waited > run.timeout_seconds * 1000L) {
            if (run.pid > 0)
                kill(-run.pid, SIGKILL); // its group: strace and its child
            result.timed_out = true;
        }
        nanosleep(&tick, nullptr);
    }
    // A signal shows as a shell would give it: SIGKILL, 9, becomes 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(run.out_path).value_or("");
    result.err = read_file(run.err_path).value_or("");
    return result;
}

bool has_ended(const started_run &run)
{
    siginfo_t info = {};
    // WNOWAIT leaves the child to be collected by finish. While it still runs, the call succeeds
    // and si_pid stays 0.
    if (waitid(P_PID, id_t(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        fail_setup("waitid");
    return info.si_pid != 0;
}

// Gives false both for a run that ended before it reached its moment and for one that did neither
// within its time.
bool stopped_at_moment(const started_run &run)
{
    for (long waited = 0; waited <= run.timeout_seconds * 1000L; waited += 5) {
        siginfo_t info = {};
        // Left waitable, so that finish still collects an end.
        if (waitid(P_PID, id_t(run.pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0)
            fail_setup("waitid");
        // Either a stop or an end fills in si_pid; the code tells which of the two it was.
        if (info.si_pid != 0)
            return info.si_code == CLD_STOPPED;
        sleep_ms(5);
    }
    return false;
}

void go_on(const started_run &run)
{
    if (!signal_started(run.pid, SIGCONT))
        fail_setup("SIGCONT");
}

started_run start_stopped(run_options options, const std::string &moment,
                          const scratch_dir &capture)
{
    options.stop_at = moment;
    started_run started = start_desc_convert(options, capture);
    // A failed expectation does not leave the function, so the caller still gets the run and can
    // finish it.
    EXPECT_TRUE(stopped_at_moment(started)) << "the run never reached " << moment;
    return started;
}

run_result run_desc_convert(const run_options &options)
{
    // Lives until the return value is complete, so the output files are still there when finish
    // reads them.
    scratch_dir capture;
    return finish(start_desc_convert(options, capture));
}

// Builds one record of 78 bytes, 13 for the address and 65 for the description. A shorter text is
// followed by zero bytes and a longer one is cut: the address "0123" fills bytes 0 to 3 and leaves
// 4 to 12 zero. A text that fills its field has no zero after it.
std::string old_record(const std::string &address, const std::string &description)
{
    std::string record(78, '\0');
    record.replace(0, std::min<size_t>(address.size(), 13), address, 0, 13);
    record.replace(13, std::min<size_t>(description.size(), 65), description, 0, 65);
    return record;
}

std::string old_database(size_t count)
{
    std::string bytes;
    bytes.reserve(count * 78);
    char address[16];
    for (size_t i = 0; i < count; ++i) {
        // The multiplier scatters the addresses, and the remainder keeps each within 12 hex
        // digits: record 1 gets 00009e3779b1. The result is the same on every run, so tests can
        // compare bytes.
        std::snprintf(address, sizeof address, "%012zx", i * 2654435761u % 0xffffffffffffu);
        // Descriptions vary in length with the record's number: record 57 reads "host 57x". With
        // five digits and 55 x's the text is 5 + 5 + 55 = 65 bytes and fills the field exactly;
        // longer ones are cut by old_record.
        bytes += old_record(address, "host " + std::to_string(i) + std::string(i % 56, 'x'));
    }
    return bytes;
}

// Both databases get their line whatever became of the other, but the last line says complete only
// where both are done.
std::string expected_stdout(bool ethernet_done, bool fddi_done, bool reverting)
{
    std::string doing = reverting ? "Reverting" : "Converting";
    return std::string(reverting
                           ? "\n****** Reverting MAC address databases to the old format\n\n"
                           : "\n****** Converting old MAC address databases to text format\n\n") +
           doing + " Ethernet/PLIP database..." + (ethernet_done ? "done\n" : "failed\n") + doing +
           " FDDI database..." + (fddi_done ? "done\n\n" : "failed\n\n") + "Database " +
           (reverting ? "revert " : "conversion ") +
           (ethernet_done && fddi_done ? "complete\n" : "failed\n");
}

namespace {

// Whether `line` is `path`, ": ", one of `phrases`, then the end, or a space
// or a colon and more.
bool in_the_check_form(const std::string &line, const std::string &path,
                       const std::vector<std::string> &phrases)
{
    std::string start = path + ": ";
    if (line.compare(0, start.size(), start) != 0)
        return false;
    std::string rest = line.substr(start.size());
    // What follows the phrase is looked at too, so that a phrase does not match the start of a
    // longer word: "old" fits "old format" but not "older".
    return std::any_of(phrases.begin(), phrases.end(), [&](const std::string &phrase) {
        return rest.compare(0, phrase.size(), phrase) == 0 &&
               (rest.size() == phrase.size() || rest[phrase.size()] == ' ' ||
                rest[phrase.size()] == ':');
    });
}

} // namespace

// Returns the first thing that is wrong, or an empty string. The lines must come in the order of
// `paths`, one for each, with nothing after them.
std::string off_the_check_form(const std::string &out, const std::vector<std::string> &paths,
                               const std::vector<std::string> &phrases)
{
    std::istringstream lines(out);
    std::string line;
    for (const std::string &path : paths) {
        if (!std::getline(lines, line))
            return "no line for " + path;
        if (!in_the_check_form(line, path, phrases))
            return line;
    }
    if (std::getline(lines, line))
        return "a line more: " + line;
    // getline drops the line feed and accepts a last line without one, so the end has to be
    // checked on the whole text.
    return out.empty() || out.back() == '\n' ? "" : "no line feed at the end";
}

std::optional<std::string> read_file(const std::string &path)
{
    struct stat status;
    // lstat does not follow a symbolic link, so a link counts as no regular file even where its
    // target is one.
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Bytes may sit in the stream's buffer until the close, so an error such as a full disk may
    // show only after it.
    out.close();
    if (!out)
        fail_setup("write " + path);
}

// Files already there under other names stay as they are.
void lay_out(const std::string &dir, const std::map<std::string, std::string> &files)
{
    for (const auto &[name, bytes] : files)
        write_file(dir + "/" + name, bytes);
}

// Replaces the file as many editors do: the path then names a new inode, while a descriptor opened
// earlier still leads to the old one.
void save_by_rename(const std::string &path, const std::string &bytes)
{
    write_file(path + ".new", bytes);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    // The iterator gives names in no set order; sorting lets tests compare the lists directly.
    std::sort(names.begin(), names.end());
    return names;
}

// Names that are not regular files stay in the map with a placeholder as their bytes, so that a
// stray link or directory still shows in a comparison.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : names_in(dir))
        files[name] = read_file(dir + "/" + name).value_or("<not a regular file>");
    return files;
}

bool same_inode(const std::string &a, const std::string &b)
{
    // stat follows symbolic links, so a link and its target count as the same; a missing file
    // makes the answer false.
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool have_program(const std::string &name)
{
    // `command` is built into the shell, so it is asked through one. The name goes in unquoted and
    // must be a plain word.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Sets an inode flag with chattr; why it cannot be set here, or "".
std::string set_flag(const std::string &flag, const std::string &path)
{
    if (!have_program("chattr"))
        return "chattr is not installed";
    if (!shell("chattr " + flag + " " + path))
        return "chattr " + flag + " is refused here (it needs root, and a file system with flags)";
    return "";
}

bool shell(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

const std::string &strace_unusable()
{
    // Worked out once for the test process; an empty string means that strace can be used. An
    // installed strace may still be refused the right to trace, so the last test traces a real
    // command.
    static const std::string why =
        !have_program("strace") ? "strace is not installed"
        : std::getenv("FAKEROOTKEY") != nullptr
            ? "under fakeroot, whose library takes over the calls strace would see"
        : std::system("strace -o /dev/null true >/dev/null 2>&1") != 0
            ? "strace cannot trace here (ptrace is refused)"
            : "";
    return why;
}

const std::string &not_root()
{
    // fakeroot makes geteuid return 0 without giving root's rights, so its environment variable is
    // looked at as well.
    static const std::string why = geteuid() != 0 ? "needs root"
                                   : getenv("FAKEROOTKEY") != nullptr
                                       ? "needs real root, not fakeroot"
                                       : "";
    return why;
}

::testing::AssertionResult same_bytes(const std::optional<std::string> &actual,
                                      const std::string &expected)
{
    if (!actual)
        return ::testing::AssertionFailure() << "no such regular file";
    if (*actual == expected)
        return ::testing::AssertionSuccess();
    // The search ends with the shorter of the two, so it reads past neither. Where one is the
    // start of the other, the difference is at the shorter length: "abc" against "abcd" gives byte
    // 3.
    size_t at =
        std::mismatch(actual->begin(), actual->begin() + std::min(actual->size(), expected.size()),
                      expected.begin())
            .first -
        actual->begin();
    return ::testing::AssertionFailure()
           << actual->size() << " bytes where " << expected.size()
           << " were expected; the first difference is at byte " << at;
}

::testing::AssertionResult same_files(const std::map<std::string, std::string> &actual,
                                      const std::map<std::string, std::string> &expected)
{
    // Gathers every difference before it answers, so that one failed test shows the whole state of
    // the directory.
    std::ostringstream wrong;
    for (const auto &[name, bytes] : expected) {
        auto found = actual.find(name);
        if (found == actual.end())
            wrong << name << " is missing; ";
        else if (::testing::AssertionResult same = same_bytes(found->second, bytes); !same)
            wrong << name << ": " << same.message() << "; ";
    }
    // The loop above cannot see names that were not expected; this one looks from the other side.
    for (const auto &[name, bytes] : actual)
        if (expected.count(name) == 0)
            wrong << name << " (" << bytes.size() << " bytes) is there too; ";
    if (wrong.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong.str();
}

std::vector<std::string> strace_wrapper(const std::vector<std::string> &options,
                                        const std::string &log)
{
    // Following children too, where a wrapper starts the program as one.
    std::vector<std::string> words = {"strace", "-f", "-qq", "-o", log};
    // The caller's options come last, since the program's name has to follow them;
    // start_desc_convert appends it.
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

std::vector<traced_call> trace_calls(run_options options, const std::vector<std::string> &names)
{
    scratch_dir capture;
    std::string log = capture / "trace";
    // Every call is traced, not only those asked for: strace injects only
    // into calls it traces.
    options.wrapper = strace_wrapper(options.wrapper, log); // more options, such as --inject
    run_result result = finish(start_desc_convert(options, capture));
    // A run that fails has no full trace to judge, so it throws. Faults injected through the
    // options must therefore be ones that the program gets over.
    if (result.status != 0)
        throw std::runtime_error("the traced run failed: " + result.err);

    std::vector<traced_call> calls;
    std::map<std::string, int> seen; // by name, as strace counts
    bool started = false;            // the program's first own call ignores SIGPIPE
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // With -f and a log file, strace starts each line with a process id: "1234 fsync(3) = 0"
        // becomes "fsync(3) = 0", and the name is what stands before the bracket.
        line.erase(0, line.find_first_not_of("0123456789 ")); // the process's id
        std::string name = line.substr(0, line.find('('));
        if (name == "rt_sigaction") {
            started = started || line.find("SIGPIPE") != std::string::npos;
            continue;
        }
        // Calls made before the program's own start are counted too, though not returned, so that
        // the number fits strace's `when=`. After two such calls of a name, the program's first is
        // number 3.
        int occurrence = ++seen[name];
        if (started && std::find(names.begin(), names.end(), name) != names.end())
            calls.push_back({name, occurrence, line});
    }
    return calls;
}

std::vector<traced_call> calls_on(run_options options, const std::string &name,
                                  const std::string &path)
{
    // With -y strace prints each descriptor's path in angle brackets, which is what the search
    // below looks for. The path must be given as the kernel resolves it, without symbolic links.
    // Occurrences still count all calls of that name, whatever file they act on.
    options.wrapper.push_back("-y");
    std::vector<traced_call> calls;
    for (const traced_call &call : trace_calls(options, {name}))
        if (call.line.find("<" + path + ">") != std::string::npos)
            calls.push_back(call);
    return calls;
}

run_options in_work(const std::string &work_path, const std::vector<std::string> &args)
{
    run_options options;
    options.work_path = work_path;
    options.args = args;
    return options;
}

void sleep_ms(int ms)
{
    // The nanoseconds must stay below a whole second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

bool wait_until(const std::function<bool()> &ready, int timeout_seconds)
{
    // The condition is asked before the first pause, so one that already holds costs no wait, and
    // a time-out of 0 asks once.
    for (long waited = 0; waited <= timeout_seconds * 1000L; waited += 5, sleep_ms(5))
        if (ready())
            return true;
    return false;
}

// Tells whether some process holds a flock on the file, shared or exclusive. /proc/locks gives no
// path, so the file is found by its device and inode.
bool flock_held(const std::string &path)
{
    struct stat file;
    if (stat(path.c_str(), &file) != 0)
        return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF": the device in hex.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, advisory, access, pid, where;
        words >> number >> kind >> advisory >> access >> pid >> where;
        // `major` and `minor` are also macros from sys/sysmacros.h, but those expand only before a
        // bracket, so variables and macros can stand side by side below.
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // A process that still waits for a lock has "->" before the kind, which shifts the words,
        // so its line does not count as a held lock.
        if (kind == "FLOCK" &&
            std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 &&
            major == major(file.st_dev) && minor == minor(file.st_dev) && inode == file.st_ino)
            return true;
    }
    return false;
}

bool signal_started(pid_t pid, int signal)
{
    // A pid of 0 would signal the test's own process group and -1 every process it may signal, so
    // neither gets through.
    return pid > 0 && kill(pid, signal) == 0;
}

// Expects `started` to be strace itself and reads the first of its children. Where there is none,
// the result is not a positive id.
pid_t traced_child(const started_run &started)
{
    std::string tracer = std::to_string(started.pid);
    long child = -1;
    std::ifstream(("/proc/" + tracer + "/task/" + tracer + "/children").c_str()) >> child;
    return pid_t(child);
}

namespace {

bool is_in_call(const started_run &started, long number, long or_number)
{
    pid_t child = traced_child(started);
    long current = -1;
    if (child > 0)
        std::ifstream(("/proc/" + std::to_string(child) + "/syscall").c_str()) >> current;
    // A negative `or_number` means that there is no second call to look for; without that check it
    // would match the -1 left where no child was found.
    return current == number || (or_number >= 0 && current == or_number);
}

} // namespace

// A held call stays for a second; one seen only once may be the dynamic
// loader's, or any that passes, so it must be seen twice.
bool wait_until_in_call(const started_run &started, long number, long or_number)
{
    // 2000 tries with 5 ms between them give the run about ten seconds to arrive.
    for (int tries = 0; tries < 2000; ++tries, sleep_ms(5))
        if (is_in_call(started, number, or_number)) {
            sleep_ms(20);
            if (is_in_call(started, number, or_number))
                return true;
        }
    return false;
}

// Holds the run for a second as it enters the `when`th `call`, before the kernel carries it out,
// so that the test can act just ahead of it. `number` must be the system call number of that same
// call. Any wrapper already in the options is replaced.
started_run start_held(run_options options, const std::string &call, long number,
                       const scratch_dir &capture, int when, const std::vector<std::string> &more,
                       long or_number)
{
    std::vector<std::string> flags = {"--inject=" + call +
                                      ":delay_enter=1000000:when=" + std::to_string(when)};
    flags.insert(flags.end(), more.begin(), more.end());
    options.wrapper = strace_wrapper(flags);
    started_run started = start_desc_convert(options, capture);
    EXPECT_TRUE(wait_until_in_call(started, number, or_number)) << "the run never reached " << call;
    return started;
}
