// What desc_convert survives: a crash or an I/O error at every step, a power
// cut, several runs at once, termination signals and leftovers of a killed run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/ioctl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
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

void lay_out(const scratch_dir &work, const std::vector<database> &dbs = databases)
{
    for (const database &db : dbs)
        write_file(work / db.name, db.old);
}

run_options in_work(const scratch_dir &work)
{
    run_options options;
    options.work_path = work.path();
    return options;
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

// Empty where every database is converted or as it was and nothing else is
// left; otherwise what is wrong.
std::string converted_or_as_it_was(const scratch_dir &work, bool may_be_as_it_was,
                                   const run_result &run,
                                   const std::vector<database> &dbs = databases)
{
    std::map<std::string, std::string> files = snapshot(work.path());
    std::string wrong;
    size_t expected_files = 0;
    for (const database &db : dbs) {
        bool converted = is_converted(files, db);
        if (converted) {
            expected_files += 2;
        } else if (may_be_as_it_was && is_as_it_was(files, db)) {
            expected_files += 1;
            if (run.status != 1 || run.err.find(work / db.name) == std::string::npos)
                wrong += db.name + " is not converted, but the run did not report it; ";
        } else {
            wrong += db.name + " is neither converted nor as it was; ";
        }
    }
    if (files.size() != expected_files)
        wrong += "other files are left: " + std::to_string(files.size()) + " files; ";
    if (run.timed_out)
        wrong += "the run hung; ";
    return wrong;
}

// The calls worth walking: each file-related call, and for one made many
// times an even spread of about 25 of its occurrences.
std::vector<traced_call> walk_points(const std::vector<std::string> &names)
{
    scratch_dir work;
    lay_out(work);
    run_options options = in_work(work);
    std::map<std::string, std::vector<traced_call>> by_name;
    for (const traced_call &call : trace_calls(options, names))
        by_name[call.name].push_back(call);
    for (const std::string &name : names)
        EXPECT_EQ(by_name.count(name), 1u) << "a normal run makes no " << name << " call to walk";

    std::vector<traced_call> points;
    const size_t most = 25;
    for (const auto &[name, calls] : by_name) {
        size_t step = (calls.size() + most - 1) / most;
        for (size_t i = 0; i < calls.size(); i += step)
            points.push_back(calls[i]);
        if ((calls.size() - 1) % step != 0)
            points.push_back(calls.back()); // the last one, often the final step, always
    }
    return points;
}

struct walk_figures {
    int points = 0;
    int lost = 0;
};

// Runs desc_convert on fresh databases with each fault injected at each
// point, and lets `check` tell what went wrong after it.
walk_figures walk(const std::vector<std::string> &names,
                  const std::function<std::vector<std::string>(const std::string &call)> &faults,
                  const std::function<std::string(const scratch_dir &, const run_result &)> &check)
{
    walk_figures figures;
    for (const traced_call &point : walk_points(names)) {
        for (const std::string &fault : faults(point.name)) {
            std::string injection =
                point.name + ":" + fault + ":when=" + std::to_string(point.occurrence);
            SCOPED_TRACE(injection);
            scratch_dir work;
            lay_out(work);
            run_options options = in_work(work);
            options.timeout_seconds = 20;
            options.wrapper = {"strace", "-qq", "-o", "/dev/null", "--inject=" + injection};
            std::string wrong = check(work, run_desc_convert(options));
            ++figures.points;
            if (!wrong.empty()) {
                ++figures.lost;
                ADD_FAILURE() << wrong;
            }
        }
    }
    return figures;
}

class Walk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_program("strace"))
            GTEST_SKIP() << "strace is not installed";
    }
};

TEST_F(Walk, CrashAtEveryStepThenARunConvertsExactly)
{
    walk_figures figures = walk(
        {"openat", "flock", "unlink", "newfstatat", "pread64", "write", "sync_file_range", "fsync",
         "close", "link", "rename"},
        [](const std::string &) { return std::vector<std::string>{"signal=SIGKILL"}; },
        [](const scratch_dir &work, const run_result &killed) {
            if (killed.timed_out)
                return std::string("the killed run hung");
            run_result again = run_desc_convert(in_work(work));
            std::string wrong = converted_or_as_it_was(work, false, again);
            if (again.status != 0)
                wrong += "the run after the crash failed: " + again.err;
            return wrong;
        });
    std::cout << "crash walk: " << figures.points << " crash points tried, " << figures.lost
              << " lost data\n";
}

TEST_F(Walk, IoErrorAtEveryStepLeavesEachDatabaseConvertedOrAsItWas)
{
    walk_figures figures = walk(
        {"openat", "flock", "unlink", "newfstatat", "pread64", "write", "sync_file_range", "fsync",
         "link", "rename"},
        [](const std::string &call) {
            std::vector<std::string> faults = {"error=EIO"};
            if (call == "write" || call == "fsync")
                faults.push_back("error=ENOSPC");
            return faults;
        },
        [](const scratch_dir &work, const run_result &run) {
            return converted_or_as_it_was(work, true, run);
        });
    std::cout << "error walk: " << figures.points << " error points tried, " << figures.lost
              << " lost data\n";
}

// Databases large enough for a run to take a while.
const std::vector<database> large = {{"ethernet.desc", old_database(200000)},
                                     {"fddi.desc", old_database(200000)}};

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
    int delay_ms; // after the start
};

void PrintTo(const stop_case &c, std::ostream *out)
{
    *out << strsignal(c.signal) << " after " << c.delay_ms << " ms";
}

void sleep_ms(int ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

class Stopped : public ::testing::TestWithParam<stop_case> {};

TEST_P(Stopped, LeavesEachDatabaseConvertedOrAsItWas)
{
    scratch_dir work, capture;
    lay_out(work, large);
    started_run started = start_desc_convert(in_work(work), capture);
    sleep_ms(GetParam().delay_ms);
    ASSERT_EQ(kill(started.pid, GetParam().signal), 0);
    run_result r = finish(started);

    EXPECT_FALSE(r.timed_out);
    std::map<std::string, std::string> files = snapshot(work.path());
    for (const database &db : large)
        EXPECT_TRUE(is_converted(files, db) || is_as_it_was(files, db)) << db.name;
    bool all_converted = is_converted(files, large[0]) && is_converted(files, large[1]);
    if (r.status == 0)
        EXPECT_TRUE(all_converted) << "exit status 0, yet not converted";
    else
        EXPECT_EQ(r.status, 128 + GetParam().signal);
    for (const auto &[name, bytes] : files)
        EXPECT_EQ(name.find("desc_convert-tmp"), std::string::npos) << name;
}

std::vector<stop_case> stop_cases()
{
    std::vector<stop_case> cases;
    for (int signal : {SIGINT, SIGTERM})
        for (int delay : {1, 4, 8, 15, 25, 40})
            cases.push_back({signal, delay});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopped, ::testing::ValuesIn(stop_cases()), [](const auto &info) {
    return std::string(sigabbrev_np(info.param.signal)) + "After" +
           std::to_string(info.param.delay_ms) + "ms";
});

TEST(Stopped, WhileWaitingForTheLockChangesNothing)
{
    scratch_dir work, capture;
    lay_out(work);
    int directory = open(work.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(flock(directory, LOCK_EX), 0);
    run_options options = in_work(work);
    started_run started = start_desc_convert(options, capture);
    sleep_ms(200);
    ASSERT_EQ(kill(started.pid, SIGTERM), 0);
    run_result r = finish(started);
    close(directory);

    EXPECT_EQ(r.status, 128 + SIGTERM);
    std::map<std::string, std::string> files = snapshot(work.path());
    EXPECT_EQ(files.size(), databases.size());
    for (const database &db : databases)
        EXPECT_TRUE(is_as_it_was(files, db)) << db.name;
}

TEST(Leftovers, TemporaryFileOfAKilledRunIsRemovedAndNothingElse)
{
    scratch_dir work;
    lay_out(work);
    write_file(work / "ethernet.desc.desc_convert-tmp", "half a text file");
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

// The file system's own "going down" request, as xfs and ext4 answer it:
// stop at once, without writing the journal.
constexpr unsigned long GOING_DOWN = _IOR('X', 125, uint32_t);
constexpr uint32_t GOING_DOWN_NO_LOG_FLUSH = 2;

// A small ext4 image on a loop device, mounted without the rename-replace
// flush heuristic so that only the program's own fsync calls protect it.
class ext4_image {
public:
    explicit ext4_image(const scratch_dir &base) : image_(base / "disk.img"), mount_(base / "mnt")
    {
        mkdir(mount_.c_str(), 0755);
        std::string make =
            "truncate -s 96M " + image_ + " && mkfs.ext4 -q -F " + image_ + " >/dev/null 2>&1";
        ready_ = std::system(make.c_str()) == 0 && mount();
    }
    ~ext4_image()
    {
        if (mounted_)
            unmount();
    }
    ext4_image(const ext4_image &) = delete;
    ext4_image &operator=(const ext4_image &) = delete;

    bool ready() const { return ready_; }
    const std::string &path() const { return mount_; }

    bool mount()
    {
        std::string command =
            "mount -o loop,noauto_da_alloc " + image_ + " " + mount_ + " >/dev/null 2>&1";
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
    std::string image_, mount_;
    bool ready_ = false, mounted_ = false;
};

TEST(PowerCut, DatabaseIsTheWholeOldFileOrTheWholeText)
{
    if (geteuid() != 0 || !have_program("mkfs.ext4") || !have_program("mount"))
        GTEST_SKIP() << "needs root, mkfs.ext4 and mount";
    const database db = {"ethernet.desc", old_database(100000)};
    // -1: the power goes right after the run returns; otherwise during it.
    for (int delay_ms : {-1, 0, 5, 15, 30, 60}) {
        SCOPED_TRACE("power cut after " + std::to_string(delay_ms) + " ms");
        scratch_dir base, capture;
        ext4_image disk(base);
        if (!disk.ready())
            GTEST_SKIP() << "no loop device or ext4 here";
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
        files.erase("fddi.desc");
        files.erase("fddi.desc-1.3.0");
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

} // namespace
