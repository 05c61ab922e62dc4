// What desc_convert survives: a crash or an I/O error at every step, a power
// cut, several runs at once, termination signals and leftovers of a killed run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/ioctl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct database {
    std::string name;
    std::string old;
};

// Several blocks of records for Ethernet, one short block for FDDI.
const std::vector<database> databases = {
    {"ethernet.desc", old_database(60000)},
    {"fddi.desc", old_database(3)},
};

// Each database has an attribute of its own, where the file system keeps
// them, for the run to carry over.
void lay_out(const std::string &dir, const std::vector<database> &dbs = databases)
{
    for (const database &db : dbs) {
        std::string path = dir + "/" + db.name;
        write_file(path, db.old);
        setxattr(path.c_str(), "user.origin", "by hand", 7, 0);
    }
}

bool keeps_user_attributes()
{
    scratch_dir probe;
    write_file(probe / "probe", "");
    return setxattr((probe / "probe").c_str(), "user.probe", "1", 1, 0) == 0;
}

bool is_converted(const std::map<std::string, std::string> &files, const database &db)
{
    auto text = files.find(db.name), backup = files.find(db.name + "-1.3.0");
    return text != files.end() && backup != files.end() && text->second == expected_text(db.old) &&
           backup->second == db.old;
}

bool is_as_it_was(const std::map<std::string, std::string> &files, const database &db)
{
    auto old = files.find(db.name);
    return old != files.end() && old->second == db.old && files.count(db.name + "-1.3.0") == 0;
}

// Whether the run told why the database is not done: its own failure, or the
// work directory's or its lock's, which every database shares.
bool reports(const run_result &run, const std::string &dir, const database &db)
{
    for (const std::string &told : {dir + "/" + db.name, dir + ": ", dir + "/" + LOCK_FILE})
        if (run.err.find("desc_convert: " + told) != std::string::npos)
            return true;
    return false;
}

// Empty where every database is done (converted, or by a revert, the old
// file alone) or, where `may_be_as_it_was`, as it was and reported, and
// nothing else is left; otherwise what is wrong. Where `leftovers`, other
// files may be left, the revert's text under the backup name among them.
std::string done_or_as_it_was(const std::string &dir, bool reverting, bool may_be_as_it_was,
                              const run_result &run, const std::vector<database> &dbs = databases,
                              bool leftovers = false)
{
    std::map<std::string, std::string> files = snapshot(dir);
    // A lock file that a failed step left is the next run's to remove.
    if (may_be_as_it_was)
        files.erase(LOCK_FILE);
    std::string wrong;
    size_t expected_files = 0;
    for (const database &db : dbs) {
        bool converted = is_converted(files, db), old = is_as_it_was(files, db);
        if (leftovers && reverting && !converted) {
            auto backup = files.find(db.name + "-1.3.0");
            old = old || (files[db.name] == db.old && backup != files.end() &&
                          backup->second == expected_text(db.old));
        }
        if (reverting ? old : converted) {
            expected_files += reverting ? 1 : 2;
        } else if (may_be_as_it_was && (reverting ? converted : old)) {
            expected_files += reverting ? 2 : 1;
            if (run.status != 1 || !reports(run, dir, db))
                wrong += db.name + " is not done, but the run did not report it; ";
        } else {
            wrong += db.name + " is neither done nor as it was; ";
        }
    }
    if (files.size() != expected_files && !leftovers)
        wrong += "other files are left: " + std::to_string(files.size()) + " files; ";
    if (run.timed_out)
        wrong += "the run hung; ";
    return wrong;
}

std::string converted_or_as_it_was(const std::string &dir, bool may_be_as_it_was,
                                   const run_result &run,
                                   const std::vector<database> &dbs = databases)
{
    return done_or_as_it_was(dir, false, may_be_as_it_was, run, dbs);
}

// The databases as a conversion leaves them: text beside the old file.
void lay_out_converted(const std::string &dir, const std::vector<database> &dbs = databases)
{
    for (const database &db : dbs) {
        write_file(dir + "/" + db.name, expected_text(db.old));
        write_file(dir + "/" + db.name + "-1.3.0", db.old);
    }
}

// Databases large enough for a run to take a while: many pieces, many
// writes, and writeback started along the way.
const std::vector<database> large = {{"ethernet.desc", old_database(200000)},
                                     {"fddi.desc", old_database(200000)}};

// What a walk runs: the databases it starts from, the arguments, and
// injections that hold for the whole run.
struct walked_action {
    std::function<void(const scratch_dir &)> lay_out;
    std::vector<std::string> args;
    std::vector<std::string> strace_options;
    const std::vector<database> &dbs = databases;
};

const walked_action conversion = {[](const scratch_dir &work) { lay_out(work); }, {}, {}};
const walked_action conversion_without_links = {
    [](const scratch_dir &work) { lay_out(work); }, {}, {"--inject=linkat:error=EPERM"}};
const walked_action large_conversion = {
    [](const scratch_dir &work) { lay_out(work, large); }, {}, {}, large};
const walked_action large_conversion_without_links = {
    [](const scratch_dir &work) { lay_out(work, large); },
    {},
    {"--inject=linkat:error=EPERM"},
    large};
const walked_action reversion = {
    [](const scratch_dir &work) { lay_out_converted(work); }, {"--revert"}, {}};
const walked_action large_reversion = {
    [](const scratch_dir &work) { lay_out_converted(work, large); }, {"--revert"}, {}, large};
// A file system that knows neither flag of renameat2: the look just before a
// plain rename, and an undo that writes the old bytes back.
const std::vector<std::string> NO_EXCHANGE = {"--inject=renameat2:error=EINVAL"};
const walked_action conversion_without_exchange = {
    [](const scratch_dir &work) { lay_out(work); }, {}, NO_EXCHANGE};
const walked_action reversion_without_exchange = {
    [](const scratch_dir &work) { lay_out_converted(work); }, {"--revert"}, NO_EXCHANGE};

// A run of the action in `work`.
run_options action_in(const scratch_dir &work, const walked_action &action)
{
    return in_work(work, action.args);
}

// A plain run of the action, under its injections where it has any.
run_result run_action(const scratch_dir &work, const walked_action &action)
{
    run_options options = action_in(work, action);
    if (!action.strace_options.empty())
        options.wrapper = strace_wrapper(action.strace_options);
    return run_desc_convert(options);
}

// A point of a walk: a call, and whether it is one of a removal's.
struct walk_point {
    traced_call call;
    bool in_a_removal;
};

// Which calls belong to a removal: its look at the file, the move to the
// aside name, the looks at its keeper and at the aside name, and the
// unlink; and every unlink, the lock file's among them.
std::vector<bool> removal_calls(const std::vector<traced_call> &calls)
{
    std::vector<bool> in(calls.size(), false);
    for (size_t i = 0; i < calls.size(); ++i) {
        in[i] = in[i] || calls[i].name == "unlinkat";
        bool moves_aside = calls[i].name == "renameat2" &&
                           calls[i].line.find(".desc_convert-gone-") != std::string::npos;
        if (!moves_aside)
            continue;
        size_t start = i;
        while (start > 0 && calls[start - 1].name == "openat")
            --start;
        if (start > 0 && calls[start - 1].name == "newfstatat")
            --start;
        for (size_t k = start; k < calls.size(); ++k) {
            in[k] = true;
            if (calls[k].name == "unlinkat")
                break;
        }
    }
    return in;
}

// The calls worth walking: each file-related call, and for one made many
// times an even spread of about 25 of its occurrences; an error walk takes
// every call of every removal besides.
std::vector<walk_point> walk_points(const walked_action &action,
                                    const std::vector<std::string> &names, bool crash)
{
    scratch_dir work;
    action.lay_out(work);
    run_options options = action_in(work, action);
    options.wrapper = action.strace_options;
    // Every file call, so that a removal's calls are told from the others.
    std::vector<std::string> traced = names;
    traced.insert(traced.end(), {"unlinkat", "renameat2", "renameat", "openat", "linkat", "fsync",
                                 "close", "pread64", "write", "fchmod", "flock", "newfstatat"});
    std::vector<traced_call> calls = trace_calls(options, traced);
    std::vector<bool> in_a_removal = removal_calls(calls);
    std::map<std::string, std::vector<traced_call>> by_name;
    std::vector<walk_point> points;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (std::find(names.begin(), names.end(), calls[i].name) == names.end())
            continue;
        if (!crash && in_a_removal[i])
            points.push_back({calls[i], true});
        else
            by_name[calls[i].name].push_back(calls[i]);
    }
    for (const std::string &name : names)
        EXPECT_TRUE(by_name.count(name) != 0 || !points.empty())
            << "a normal run makes no " << name << " call to walk";

    const size_t most = 25;
    for (const auto &[name, calls] : by_name) {
        size_t step = (calls.size() + most - 1) / most;
        for (size_t i = 0; i < calls.size(); i += step)
            points.push_back({calls[i], false});
        if ((calls.size() - 1) % step != 0)
            points.push_back({calls.back(), false}); // the last one, often the final step, always
    }
    return points;
}

struct walk_figures {
    int points = 0;
    int lost = 0;
};

// Runs the action on fresh databases with each fault injected at each point,
// and lets `check` tell what went wrong after it.
walk_figures walk(const walked_action &action, const std::vector<std::string> &names, bool crash,
                  const std::function<std::vector<std::string>(const std::string &call)> &faults,
                  const std::function<std::string(const scratch_dir &, const run_result &,
                                                  bool in_a_removal)> &check)
{
    walk_figures figures;
    for (const walk_point &at : walk_points(action, names, crash)) {
        const traced_call &point = at.call;
        for (const std::string &fault : faults(point.name)) {
            std::string injection =
                point.name + ":" + fault + ":when=" + std::to_string(point.occurrence);
            SCOPED_TRACE(injection);
            scratch_dir work;
            action.lay_out(work);
            run_options options = action_in(work, action);
            options.timeout_seconds = 20;
            std::vector<std::string> flags = {"--inject=" + injection};
            flags.insert(flags.end(), action.strace_options.begin(), action.strace_options.end());
            options.wrapper = strace_wrapper(flags);
            run_result run = run_desc_convert(options);
            std::string wrong = check(work, run, at.in_a_removal);
            ++figures.points;
            if (!wrong.empty()) {
                ++figures.lost;
                std::string left;
                for (const std::string &name : names_in(work))
                    left += " " + name;
                ADD_FAILURE() << wrong << "\nthe run said: " << run.err << "left:" << left;
            }
        }
    }
    return figures;
}

// The attributes are read and given where the file system keeps them.
std::vector<std::string> with_attributes(std::vector<std::string> calls)
{
    calls.push_back("flistxattr");
    if (keeps_user_attributes())
        calls.insert(calls.end(), {"fgetxattr", "fsetxattr"});
    return calls;
}

// The text and a copy get their owner only where they lack it, which a run
// of the databases' owner never does: fchown is walked where it is made, by
// the cases that give a file away.
const std::vector<std::string> conversion_calls =
    with_attributes({"openat", "flock", "newfstatat", "pread64", "write", "sync_file_range",
                     "fchmod", "fsync", "close", "linkat", "renameat2", "unlinkat"});
const std::vector<std::string> copy_calls =
    with_attributes({"openat", "flock", "newfstatat", "pread64", "write", "sync_file_range",
                     "fchmod", "fsync", "utimensat", "renameat2", "close", "unlinkat"});
// A large file is read and written in many pieces; its one flush waits for
// every stretch whose writeback started.
const std::vector<std::string> large_calls = {"fsync", "pread64", "write", "sync_file_range"};
// A large revert reads the backup, and its text to compare, piece by piece.
const std::vector<std::string> large_reversion_calls = {"pread64"};
const std::vector<std::string> reversion_calls = {"openat", "flock", "newfstatat", "pread64",
                                                  "fsync",  "close", "renameat2",  "unlinkat"};
const std::vector<std::string> plain_rename_calls = {"newfstatat", "fsync", "renameat", "unlinkat"};

// One walk: an action, the one call it walks, and whether each occurrence is
// killed there or fails there. Walks are split by call so that ctest spreads
// them over the cores.
struct walk_case {
    std::string name;
    const walked_action *action;
    std::string call;
    bool crash;
    // After a crash, the run that must finish the job: the same action, or
    // the other way, which must find its way from any point of this one.
    const walked_action *then = nullptr;
};

void PrintTo(const walk_case &c, std::ostream *out)
{
    *out << c.name;
}

// An error in close is not seen by anything, so only crashes walk it.
std::vector<walk_case> walk_cases()
{
    struct walked {
        const char *name;
        const walked_action &action;
        const std::vector<std::string> &calls;
    };
    // Where links are refused the backup is a copy, with steps of its own.
    const walked actions[] = {{"Conversion", conversion, conversion_calls},
                              {"CopiedBackup", conversion_without_links, copy_calls},
                              {"Large", large_conversion, large_calls},
                              {"LargeCopiedBackup", large_conversion_without_links, large_calls},
                              {"Revert", reversion, reversion_calls},
                              {"LargeRevert", large_reversion, large_reversion_calls},
                              {"NoExchange", conversion_without_exchange, plain_rename_calls},
                              {"RevertNoExchange", reversion_without_exchange, plain_rename_calls}};
    std::vector<walk_case> cases;
    for (const walked &w : actions)
        for (bool crash : {true, false})
            for (const std::string &call : w.calls)
                if (crash || call != "close")
                    cases.push_back(
                        {std::string(w.name) + (crash ? "Crash" : "IoError") + "_" + call,
                         &w.action, call, crash});
    // A conversion killed anywhere, then a revert; a revert killed anywhere,
    // then a conversion.
    const struct {
        const char *name;
        const walked_action &action;
        const std::vector<std::string> &calls;
        const walked_action &then;
    } crossed[] = {{"ConversionCrashThenRevert", conversion, conversion_calls, reversion},
                   {"CopiedBackupCrashThenRevert", conversion_without_links, copy_calls, reversion},
                   {"RevertCrashThenConversion", reversion, reversion_calls, conversion}};
    for (const auto &w : crossed)
        for (const std::string &call : w.calls)
            cases.push_back({std::string(w.name) + "_" + call, &w.action, call, true, &w.then});
    return cases;
}

using Walk = traced_table<walk_case>;

// A crash at each occurrence of the call, after which one more plain run
// finishes the job; an I/O error there (ENOSPC too for writes and flushes),
// after which each database is done or as it was. An error in a removal is
// told, may leave the file that was to go, and the next run leaves nothing.
TEST_P(Walk, LosesNothing)
{
    const walk_case &c = GetParam();
    const walked_action &action = *c.action;
    auto faults = [&c](const std::string &call) {
        std::vector<std::string> faults = {c.crash ? "signal=SIGKILL" : "error=EIO"};
        if (!c.crash && (call == "write" || call == "fsync"))
            faults.push_back("error=ENOSPC");
        return faults;
    };
    bool reverting = !action.args.empty();
    walk_figures figures =
        walk(action, {c.call}, c.crash, faults,
             [&](const scratch_dir &work, const run_result &run, bool in_a_removal) {
                 if (!c.crash && !in_a_removal)
                     return done_or_as_it_was(work, reverting, true, run, action.dbs);
                 if (!c.crash) {
                     std::string wrong =
                         done_or_as_it_was(work, reverting, true, run, action.dbs, true);
                     if (run.status != 1 || run.err.empty())
                         wrong += "the removal's failure was not told; ";
                     run_result again = run_action(work, action);
                     wrong += done_or_as_it_was(work, reverting, false, again, action.dbs);
                     if (again.status != 0)
                         wrong += "the run after the failed removal failed: " + again.err;
                     return wrong;
                 }
                 if (run.timed_out)
                     return std::string("the killed run hung");
                 const walked_action &then = c.then != nullptr ? *c.then : action;
                 run_result again = run_action(work, then);
                 std::string wrong =
                     done_or_as_it_was(work, !then.args.empty(), false, again, action.dbs);
                 if (again.status != 0)
                     wrong += "the run after the crash failed: " + again.err;
                 return wrong;
             });
    std::cout << c.name << ": " << figures.points << (c.crash ? " crash" : " error")
              << " points tried, " << figures.lost << " failed, left files or lost data\n";
}

INSTANTIATE_TEST_SUITE_P(Table, Walk, ::testing::ValuesIn(walk_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(Concurrent, SixRunsAtOnceLoseNothing)
{
    scratch_dir work, capture;
    lay_out(work, large);
    std::vector<started_run> runs;
    for (int i = 0; i < 6; ++i)
        runs.push_back(start_desc_convert(in_work(work), capture));
    for (const started_run &started : runs) {
        run_result r = finish(started);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected_stdout(true, true));
    }
    EXPECT_EQ(converted_or_as_it_was(work, false, {}, large), "");
}

struct stop_case {
    int signal;
    const char *held_in; // the call the signal comes in, to strace
    long number;         // and its number
};

void PrintTo(const stop_case &c, std::ostream *out)
{
    *out << strsignal(c.signal) << " in " << c.held_in;
}

using Stopped = traced_table<stop_case>;

// A signal while the databases change waits until they are done, then acts.
TEST_P(Stopped, FinishesTheDatabasesThenDiesByTheSignal)
{
    const stop_case &c = GetParam();
    scratch_dir work, capture;
    lay_out(work, large);
    started_run started = start_held(in_work(work), c.held_in, c.number, capture);
    ASSERT_TRUE(signal_started(traced_child(started), c.signal));
    run_result r = finish(started);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 128 + c.signal);
    EXPECT_EQ(converted_or_as_it_was(work, false, r, large), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopped,
                         ::testing::Values(stop_case{SIGINT, "fsync", SYS_fsync},
                                           stop_case{SIGTERM, "fsync", SYS_fsync},
                                           stop_case{SIGTERM, "renameat2", SYS_renameat2},
                                           stop_case{SIGHUP, "linkat", SYS_linkat}),
                         [](const auto &info) {
                             return std::string(sigabbrev_np(info.param.signal)) + "In" +
                                    info.param.held_in;
                         });

TEST(Stopped, WhileWaitingForTheLockChangesNothing)
{
    scratch_dir work, capture;
    lay_out(work);
    int lock = open((work / LOCK_FILE).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    run_options options = in_work(work);
    started_run started = start_desc_convert(options, capture);
    // It says that it waits just before the wait.
    EXPECT_TRUE(wait_until([&] {
        return read_file(started.err_path).value_or("").find("waiting for another run") !=
               std::string::npos;
    })) << "the run never said that it waits";
    ASSERT_TRUE(signal_started(started.pid, SIGTERM));
    run_result r = finish(started);
    close(lock);

    EXPECT_EQ(r.status, 128 + SIGTERM);
    std::map<std::string, std::string> files = snapshot(work.path());
    EXPECT_EQ(files.size(), databases.size() + 1) << "the lock file is the test's own";
    for (const database &db : databases)
        EXPECT_TRUE(is_as_it_was(files, db)) << db.name;
}

TEST(Leftovers, TemporaryFileOfAKilledRunIsRemovedAndNothingElse)
{
    scratch_dir work;
    lay_out(work);
    // The start of its text, as a run killed while writing it leaves it.
    write_file(work / "ethernet.desc.desc_convert-tmp",
               expected_text(databases[0].old).substr(0, 100));
    write_file(work / "fddi.desc.desc_convert-tmp", "");
    write_file(work / "ethernet.desc.desc_convert-tmp.keep", "somebody else's");
    write_file(work / "ethernet.desc.tmp", "somebody else's");
    run_options options = in_work(work);
    run_result r = run_desc_convert(options);

    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> files = snapshot(work.path());
    for (const database &db : databases)
        EXPECT_TRUE(is_converted(files, db)) << db.name;
    EXPECT_EQ(files.count("ethernet.desc.desc_convert-tmp"), 0u);
    EXPECT_EQ(files.count("fddi.desc.desc_convert-tmp"), 0u);
    EXPECT_EQ(files["ethernet.desc.desc_convert-tmp.keep"], "somebody else's");
    EXPECT_EQ(files["ethernet.desc.tmp"], "somebody else's");
}

// Converted databases on a file system that cannot be written: a rerun has
// nothing to do, and so writes nothing and fails nothing.
TEST(ReadOnly, RerunOverConvertedDatabasesWritesNothing)
{
    if (!not_root().empty() || !have_program("mount"))
        GTEST_SKIP() << (not_root().empty() ? "needs mount" : not_root())
                     << " for a read-only bind mount";
    scratch_dir work, base;
    lay_out_converted(work);
    std::string view = base / "ro";
    ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
    if (std::system(("mount --bind " + work.path() + " " + view + " && mount -o remount,bind,ro " +
                     view + " " + view + " >/dev/null 2>&1")
                        .c_str()) != 0)
        GTEST_SKIP() << "no bind mounts here";
    run_options options;
    options.work_path = view;
    run_result r = run_desc_convert(options);
    EXPECT_EQ(std::system(("umount " + view).c_str()), 0);

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_stdout(true, true));
}

// The file system's own "going down" request, as xfs and ext4 answer it:
// stop at once, without writing the journal.
constexpr unsigned long GOING_DOWN = _IOR('X', 125, uint32_t);
constexpr uint32_t GOING_DOWN_NO_LOG_FLUSH = 2;

// A file system that a power cut can be tried on: how to make one in an
// image and how to mount it.
struct file_system {
    const char *name;
    const char *make;          // given the image
    const char *mount_options; // ext4 without the rename-replace flush heuristic, so that
                               // only the program's own fsync calls protect it
    const char *size;          // xfs wants at least 300 MiB
};

const file_system EXT4 = {"ext4", "mkfs.ext4 -q -F", "loop,noauto_da_alloc", "96M"};
const file_system XFS = {"xfs", "mkfs.xfs -q -f", "loop", "320M"};

// A small file system image on a loop device.
class disk_image {
public:
    disk_image(const scratch_dir &base, const file_system &fs)
        : fs_(fs), image_(base / "disk.img"), mount_(base / "mnt")
    {
        mkdir(mount_.c_str(), 0755);
        std::string make = "truncate -s " + std::string(fs.size) + " " + image_ + " && " + fs.make +
                           " " + image_ + " >/dev/null 2>&1";
        ready_ = std::system(make.c_str()) == 0 && mount();
    }
    ~disk_image()
    {
        if (mounted_)
            unmount();
    }
    disk_image(const disk_image &) = delete;
    disk_image &operator=(const disk_image &) = delete;

    bool ready() const { return ready_; }
    const std::string &path() const { return mount_; }

    bool mount()
    {
        std::string command = "mount -t " + std::string(fs_.name) + " -o " + fs_.mount_options +
                              " " + image_ + " " + mount_ + " >/dev/null 2>&1";
        mounted_ = std::system(command.c_str()) == 0;
        return mounted_;
    }
    bool unmount()
    {
        mounted_ = !(std::system(("umount " + mount_).c_str()) == 0);
        return !mounted_;
    }
    bool cut_power()
    {
        int fd = open(mount_.c_str(), O_RDONLY | O_DIRECTORY);
        uint32_t flags = GOING_DOWN_NO_LOG_FLUSH;
        bool cut = fd >= 0 && ioctl(fd, GOING_DOWN, &flags) == 0;
        if (fd >= 0)
            close(fd);
        return cut;
    }

private:
    const file_system &fs_;
    std::string image_, mount_;
    bool ready_ = false, mounted_ = false;
};

void PrintTo(const file_system &fs, std::ostream *out)
{
    *out << fs.name;
}

class PowerCut : public ::testing::TestWithParam<file_system> {};

TEST_P(PowerCut, DatabaseIsTheWholeOldFileOrTheWholeText)
{
    const file_system &fs = GetParam();
    std::string make_tool = std::string(fs.make).substr(0, std::string(fs.make).find(' '));
    if (!not_root().empty())
        GTEST_SKIP() << not_root() << " for a loop device";
    for (const std::string &tool : {make_tool, std::string("mount")})
        if (!have_program(tool))
            GTEST_SKIP() << tool << " is not installed";
    const database db = {"ethernet.desc", old_database(100000)};
    // -1: the power goes right after the run returns; otherwise during it.
    for (int delay_ms : {-1, 0, 5, 15, 30, 60}) {
        SCOPED_TRACE("power cut after " + std::to_string(delay_ms) + " ms");
        scratch_dir base, capture;
        disk_image disk(base, fs);
        if (!disk.ready())
            GTEST_SKIP() << "no loop device or " << fs.name << " here";
        write_file(disk.path() + "/" + db.name, db.old);
        ASSERT_EQ(std::system("sync"), 0);

        run_options options;
        options.work_path = disk.path();
        started_run started = start_desc_convert(options, capture);
        if (delay_ms < 0) {
            EXPECT_EQ(finish(started).status, 0);
            ASSERT_TRUE(disk.cut_power());
        } else {
            sleep_ms(delay_ms);
            ASSERT_TRUE(disk.cut_power());
            finish(started);
        }
        ASSERT_TRUE(disk.unmount());
        ASSERT_TRUE(disk.mount());

        std::map<std::string, std::string> files = snapshot(disk.path());
        files.erase("lost+found");
        files.erase(db.name + ".desc_convert-tmp"); // a leftover the next run removes
        files.erase(LOCK_FILE);                     // likewise
        files.erase("fddi.desc.desc_convert-tmp");
        // FDDI is made empty from nothing, its own flush left to the directory's.
        if (delay_ms < 0) {
            EXPECT_EQ(files.count(FDDI), 1u) << "the empty database made from nothing is lost";
        }
        if (files.count(FDDI)) {
            EXPECT_EQ(files.at(FDDI), "") << "the empty database made from nothing";
        }
        files.erase(FDDI);
        bool text = files[db.name] == expected_text(db.old);
        bool old = files[db.name] == db.old;
        EXPECT_TRUE(text || old) << "the database is neither the old file nor the text";
        if (text || files.count(db.name + "-1.3.0")) {
            EXPECT_TRUE(same_bytes(files[db.name + "-1.3.0"], db.old)) << "the backup";
        }
        if (delay_ms < 0) {
            EXPECT_TRUE(text) << "a run that returned had not made its text durable";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut, ::testing::Values(EXT4, XFS),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
