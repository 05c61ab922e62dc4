// End-to-end runs of the built desc_convert in temporary work directories.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string ETHERNET = "ethernet.desc";
const std::string ETHERNET_BACKUP = "ethernet.desc-1.3.0";
const std::string FDDI = "fddi.desc";
const std::string FDDI_BACKUP = "fddi.desc-1.3.0";

const std::string old_ethernet = old_record("00a0c914c829", "Build server, rack 3") +
                                 old_record("0800200c9a66", "lab: Sun") + old_record("", "");
const std::string ethernet_text = "00a0c914c829:Build server, rack 3\n0800200c9a66:lab: Sun\n:\n";
const std::string old_fddi = old_record("0000f8a1b2c3", "FDDI concentrator");
const std::string fddi_text = "0000f8a1b2c3:FDDI concentrator\n";
const std::string earlier_text = "aa:converted before\n";

class Run : public ::testing::Test {
protected:
    run_result run(run_options options = {})
    {
        if (!options.work_path)
            options.work_path = work.path();
        return run_desc_convert(options);
    }

    // The FDDI database, old, beside every Ethernet case: it must be converted
    // whatever happens to the other.
    void expect_fddi_converted()
    {
        EXPECT_EQ(read_file(work / FDDI), fddi_text);
        EXPECT_EQ(read_file(work / FDDI_BACKUP), old_fddi);
    }

    scratch_dir work;
};

// One row of the table of situations a database can be in before a run.
struct outcome_case {
    const char *name;
    std::function<void(const scratch_dir &)> before; // sets up the Ethernet files
    bool done;                                       // "done" rather than "failed"
    std::map<std::string, std::string> after;        // the Ethernet files left, all of them
    std::string error; // if failed, stderr after "desc_convert: <work directory>/"
};

void put(const scratch_dir &work, const std::string &name, const std::string &bytes)
{
    write_file(work / name, bytes);
}

const std::string NOT_REGULAR = "<not a regular file>";

const std::vector<outcome_case> outcomes = {
    {"OldWithoutBackup",
     [](auto &w) { put(w, ETHERNET, old_ethernet); },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     ""},
    {"AlreadyText",
     [](auto &w) { put(w, ETHERNET, earlier_text); },
     true,
     {{ETHERNET, earlier_text}},
     ""},
    {"AlreadyTextWithBackup",
     [](auto &w) {
         put(w, ETHERNET, earlier_text);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     true,
     {{ETHERNET, earlier_text}, {ETHERNET_BACKUP, old_ethernet}},
     ""},
    {"MissingWithBackup",
     [](auto &w) { put(w, ETHERNET_BACKUP, old_ethernet); },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     ""},
    {"EmptyWithBackup",
     [](auto &w) {
         put(w, ETHERNET, "");
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     ""},
    {"NeitherThere", [](auto &) {}, true, {{ETHERNET, ""}}, ""},
    {"EmptyWithoutBackup",
     [](auto &w) { put(w, ETHERNET, ""); },
     true,
     {{ETHERNET, ""}, {ETHERNET_BACKUP, ""}},
     ""},
    {"BackupInTheWay",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_BACKUP, old_fddi);
     },
     false,
     {{ETHERNET, old_ethernet}, {ETHERNET_BACKUP, old_fddi}},
     "ethernet.desc-1.3.0: another file already has the backup name"},
    {"BackupInTheWayIsADirectory",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         mkdir((w / ETHERNET_BACKUP).c_str(), 0755);
     },
     false,
     {{ETHERNET, old_ethernet}, {ETHERNET_BACKUP, NOT_REGULAR}},
     "ethernet.desc-1.3.0: another file already has the backup name"},
    {"InterruptedRunLeftAHardLink",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         link((w / ETHERNET).c_str(), (w / ETHERNET_BACKUP).c_str());
     },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     ""},
    {"DatabaseIsADirectory",
     [](auto &w) { mkdir((w / ETHERNET).c_str(), 0755); },
     false,
     {{ETHERNET, NOT_REGULAR}},
     "ethernet.desc: not a regular file"},
    {"DatabaseIsASymlink",
     [](auto &w) {
         put(w, "elsewhere", old_ethernet);
         symlink("elsewhere", (w / ETHERNET).c_str());
     },
     false,
     {{ETHERNET, NOT_REGULAR}, {"elsewhere", old_ethernet}},
     "ethernet.desc: not a regular file"},
    {"DatabaseIsAFifo",
     [](auto &w) { mkfifo((w / ETHERNET).c_str(), 0644); },
     false,
     {{ETHERNET, NOT_REGULAR}},
     "ethernet.desc: not a regular file"},
    {"BackupToRebuildFromIsADirectory",
     [](auto &w) { mkdir((w / ETHERNET_BACKUP).c_str(), 0755); },
     false,
     {{ETHERNET_BACKUP, NOT_REGULAR}},
     "ethernet.desc-1.3.0: not a regular file"},
};

void PrintTo(const outcome_case &c, std::ostream *out)
{
    *out << c.name;
}

class Outcome : public Run, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(Outcome, LeavesTheDatabaseConvertedOrAsItWas)
{
    const outcome_case &c = GetParam();
    c.before(work);
    put(work, FDDI, old_fddi);

    run_result r = run();

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, expected_stdout(c.done, true));
    EXPECT_EQ(r.status, c.done ? 0 : 1);
    std::map<std::string, std::string> files = c.after;
    files[FDDI] = fddi_text;
    files[FDDI_BACKUP] = old_fddi;
    EXPECT_EQ(snapshot(work.path()), files);
    EXPECT_EQ(r.err, c.done ? "" : "desc_convert: " + work / c.error + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Outcome, ::testing::ValuesIn(outcomes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Run, ConvertedBackupIsTheOldFileWithItsModeAndTextFollowsTheUmask)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, old_fddi);
    ASSERT_EQ(chmod((work / ETHERNET).c_str(), 0604), 0);
    struct stat before;
    ASSERT_EQ(stat((work / ETHERNET).c_str(), &before), 0);

    run_options options;
    options.umask = 027;
    ASSERT_EQ(run(options).status, 0);

    struct stat backup, text;
    ASSERT_EQ(stat((work / ETHERNET_BACKUP).c_str(), &backup), 0);
    ASSERT_EQ(stat((work / ETHERNET).c_str(), &text), 0);
    EXPECT_EQ(backup.st_ino, before.st_ino);
    EXPECT_EQ(backup.st_mode & 07777, 0604u);
    EXPECT_EQ(text.st_mode & 07777, 0640u);
    EXPECT_FALSE(same_inode(work / ETHERNET, work / FDDI_BACKUP));
}

TEST_F(Run, SecondRunChangesNothing)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, old_fddi);
    ASSERT_EQ(run().status, 0);
    auto first = snapshot(work.path());

    run_result second = run();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, expected_stdout(true, true));
    EXPECT_EQ(snapshot(work.path()), first);
}

TEST_F(Run, ArgumentsAreIgnored)
{
    put(work, ETHERNET, old_ethernet);
    run_options options;
    options.args = {"--help", "-x", "fddi.desc", ""};
    run_result r = run(options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_stdout(true, true));
    EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
    EXPECT_EQ(read_file(work / FDDI), "");
}

TEST_F(Run, EmptyWorkPathMeansTheCurrentDirectory)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, old_fddi);
    run_options options;
    options.work_path = "";
    options.cwd = work.path();
    EXPECT_EQ(run(options).status, 0);
    EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
    expect_fddi_converted();
}

TEST_F(Run, TrailingSlashInTheWorkPathWorks)
{
    put(work, FDDI, old_fddi);
    run_options options;
    options.work_path = work.path() + "/";
    EXPECT_EQ(run(options).status, 0);
    expect_fddi_converted();
}

TEST_F(Run, MissingWorkDirectoryFailsBothAndCreatesNothing)
{
    run_options options;
    options.work_path = work / "missing";
    run_result r = run(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, false));
    std::string reason = ": cannot open work directory: No such file or directory\n";
    EXPECT_EQ(r.err, "desc_convert: " + work / "missing/ethernet.desc" + reason +
                         "desc_convert: " + work / "missing/fddi.desc" + reason);
    EXPECT_TRUE(names_in(work.path()).empty());
}

TEST_F(Run, DefaultWorkDirectoryIsUsrLocalKorvel)
{
    if (std::filesystem::exists("/usr/local/korvel"))
        GTEST_SKIP() << "/usr/local/korvel exists here; not touching it";
    run_options options;
    options.work_path = std::nullopt;
    run_result r = run_desc_convert(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("desc_convert: /usr/local/korvel/ethernet.desc: cannot open work directory"),
        std::string::npos)
        << r.err;
}

// A work directory of `length` characters, made of real nested directories.
std::string make_deep_directory(const scratch_dir &base, size_t length)
{
    std::string path = base.path();
    while (path.size() < length) {
        size_t room = length - path.size() - 1;
        path += "/" + std::string(std::min<size_t>(room, 200), 'd');
        std::filesystem::create_directory(path);
    }
    return path;
}

TEST_F(Run, LongWorkPathsAreConverted)
{
    for (size_t length : {size_t(80), size_t(300), 1022 - 1 - ETHERNET.size()}) {
        SCOPED_TRACE(length);
        scratch_dir base;
        std::string deep = make_deep_directory(base, length);
        write_file(deep + "/" + ETHERNET, old_ethernet);
        run_options options;
        options.work_path = deep;
        run_result r = run(options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(deep + "/" + ETHERNET), ethernet_text);
        EXPECT_EQ(read_file(deep + "/" + ETHERNET_BACKUP), old_ethernet);
    }
}

TEST_F(Run, PathCutByTheLookupIsNeverConverted)
{
    // Long enough to cut the Ethernet path, short enough for the FDDI one.
    std::string deep = make_deep_directory(work, 1010);
    write_file(deep + "/" + ETHERNET, old_ethernet);
    write_file(deep + "/" + FDDI, old_fddi);
    run_options options;
    options.work_path = deep;
    run_result r = run(options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, true));
    std::string cut = (deep + "/" + ETHERNET).substr(0, 1022);
    EXPECT_EQ(r.err,
              "desc_convert: " + cut + ": work directory path too long: File name too long\n");
    EXPECT_EQ(snapshot(deep),
              (std::map<std::string, std::string>{
                  {ETHERNET, old_ethernet}, {FDDI, fddi_text}, {FDDI_BACKUP, old_fddi}}));
}

TEST_F(Run, FileSizeLimitLeavesTheDatabaseAsItWas)
{
    std::string big = old_database(20000);
    put(work, ETHERNET, big);
    put(work, FDDI, old_fddi);
    run_options options;
    options.file_size_limit = 64 * 1024;
    run_result r = run(options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, true));
    EXPECT_EQ(r.err, "desc_convert: " + work / "ethernet.desc.desc_convert-tmp" +
                         ": cannot write: File too large\n");
    EXPECT_EQ(snapshot(work.path()),
              (std::map<std::string, std::string>{
                  {ETHERNET, big}, {FDDI, fddi_text}, {FDDI_BACKUP, old_fddi}}));
}

TEST_F(Run, StandardOutputThatCannotBeWrittenStillConvertsBoth)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, old_fddi);
    run_options options;
    options.stdout_path = "/dev/full";
    run_result r = run(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "desc_convert: standard output: cannot write: No space left on device\n");
    EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
    expect_fddi_converted();
}

TEST_F(Run, GivesUpWhenAnotherRunHoldsTheLock)
{
    put(work, ETHERNET, old_ethernet);
    int directory = open(work.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(flock(directory, LOCK_EX), 0);
    run_options options;
    options.timeout_seconds = 100;
    run_result r = run(options);
    close(directory);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, false));
    EXPECT_NE(r.err.find(work / ETHERNET + ": another run has held the work directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(snapshot(work.path()),
              (std::map<std::string, std::string>{{ETHERNET, old_ethernet}}));
}

class Injected : public Run {
protected:
    void SetUp() override
    {
        if (!have_program("strace"))
            GTEST_SKIP() << "strace is not installed";
    }

    run_result run_injecting(const std::vector<std::string> &injections)
    {
        run_options options;
        options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null"};
        for (const std::string &injection : injections)
            options.wrapper.push_back("--inject=" + injection);
        return run(options);
    }
};

// Where hard links are refused the backup is made by a rename that never
// replaces a file.
TEST_F(Injected, BackupByRenameWhereLinksAreRefused)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, old_fddi);
    run_result r = run_injecting({"link:error=EPERM"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
    EXPECT_EQ(read_file(work / ETHERNET_BACKUP), old_ethernet);
    expect_fddi_converted();
}

TEST_F(Injected, RenamedBackupIsMovedBackWhenTheTextCannotReplaceIt)
{
    put(work, ETHERNET, old_ethernet);
    run_result r = run_injecting({"link:error=EPERM", "rename:error=EIO:when=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, true));
    EXPECT_EQ(r.err, "desc_convert: " + work / ETHERNET +
                         ": cannot replace with the text: Input/output error\n");
    EXPECT_EQ(snapshot(work.path()),
              (std::map<std::string, std::string>{{ETHERNET, old_ethernet}, {FDDI, ""}}));
}

TEST_F(Injected, LinkedBackupIsRemovedWhenTheWorkDirectoryCannotBeFlushed)
{
    put(work, ETHERNET, old_ethernet);
    // The second fsync is the work directory's, after the backup link.
    run_result r = run_injecting({"fsync:error=EIO:when=2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "desc_convert: " + work / ETHERNET +
                         ": cannot flush work directory: Input/output error\n");
    EXPECT_EQ(snapshot(work.path()),
              (std::map<std::string, std::string>{{ETHERNET, old_ethernet}, {FDDI, ""}}));
}

TEST_F(Injected, InterruptedCallsAreRetried)
{
    std::string big = old_database(5000);
    put(work, ETHERNET, big);
    put(work, FDDI, old_fddi);
    run_options options;
    options.work_path = work.path();
    std::vector<int> reads, writes;
    for (const traced_call &call : trace_calls(options, {"pread64", "write"})) {
        if (call.name == "pread64")
            reads.push_back(call.occurrence);
        else if (call.line.rfind("write(1,", 0) != 0) // the text, not the progress
            writes.push_back(call.occurrence);
    }
    ASSERT_GE(reads.size(), 2u);
    ASSERT_FALSE(writes.empty());
    put(work, ETHERNET, big);
    ASSERT_EQ(unlink((work / ETHERNET_BACKUP).c_str()), 0);

    // Three interrupted reads in a row in the middle of the file, one write.
    run_result r = run_injecting({"pread64:error=EINTR:when=" + std::to_string(reads[1]) + ".." +
                                      std::to_string(reads[1] + 2),
                                  "write:error=EINTR:when=" + std::to_string(writes[0])});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(work / ETHERNET), expected_text(big)));
    EXPECT_TRUE(same_bytes(read_file(work / ETHERNET_BACKUP), big));
}

} // namespace
