// What other programs and users do around a run: what they write in its
// last moments is never lost, what they own is never taken or removed, what
// they may not read is never shown to them, and they cannot hold it back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string CHANGED = ": changed while it was being converted\n";

const std::string old_bytes = old_database(3000);
const std::string more_records = old_database(5);
const std::string other_text = "0800200c9a66:written by another program\n";

void append(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_EQ(close(fd), 0);
}

// An edit that keeps the size and puts the modification time back: only the
// change time tells.
void edit_in_place(const std::string &path)
{
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "ff", 2, 0), 2);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    ASSERT_EQ(close(fd), 0);
}

std::string edited(std::string bytes)
{
    bytes.replace(0, 2, "ff");
    return bytes;
}

// Another program acting on the work directory while strace holds the run
// in one call. FDDI is text already: the run acts on Ethernet alone.
struct writer_case {
    const char *name;
    std::map<std::string, std::string> before; // the Ethernet files
    std::vector<std::string> args;
    std::vector<std::string> strace_options; // besides the hold
    const char *held_in;                     // the call the run is held in, the first of its name
    long number;
    const char *on; // on this file of the work directory, or on the directory
    std::function<void(const scratch_dir &)> other;
    std::map<std::string, std::string> after; // the Ethernet files left
    bool later_finishes = true; // or refuses, the old bytes being no longer the backup's
    long or_number = -1;        // the call another build may take the step by
    // After the change, where the run says the database's bytes are: the
    // file's name in the work directory and what is told of it.
    std::vector<std::string> also_told = {};
};

void PrintTo(const writer_case &c, std::ostream *out)
{
    *out << c.name;
}

const std::vector<std::string> NO_LINKS = {"--inject=link,linkat:error=EPERM"};

// The run is held in the first call of its name on a file, by strace's path
// filter: the directory's first fsync comes before the renames, its first
// rename is Ethernet's, as FDDI has nothing to do. A hold in the rename's
// entry comes after the last look.
const char *const IN_THE_DIRECTORY = "";

const std::vector<writer_case> writers = {
    {"DatabaseCreatedBesideTheBackupBeforeTheLook",
     {{ETHERNET_BACKUP, old_bytes}},
     {},
     {},
     "fsync",
     SYS_fsync,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { write_file(w / ETHERNET, other_text); },
     {{ETHERNET, other_text}, {ETHERNET_BACKUP, old_bytes}}},
    {"DatabaseCreatedBesideTheBackupInTheRename",
     {{ETHERNET_BACKUP, old_bytes}},
     {},
     {},
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { write_file(w / ETHERNET, other_text); },
     {{ETHERNET, other_text}, {ETHERNET_BACKUP, old_bytes}}},
    {"EmptyDatabaseWrittenInTheRename",
     {{ETHERNET, ""}, {ETHERNET_BACKUP, old_bytes}},
     {},
     {},
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET, other_text); },
     {{ETHERNET, other_text}, {ETHERNET_BACKUP, old_bytes}}},
    {"BackupRebuiltFromWrittenInTheRename",
     {{ETHERNET_BACKUP, old_bytes}},
     {},
     {"--inject=renameat2:error=EINVAL"},
     "renameat",
     SYS_renameat,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET_BACKUP, more_records); },
     {{ETHERNET_BACKUP, old_bytes + more_records}}},
    {"BackupCopiedBackWrittenBeforeTheLook",
     {{ETHERNET, old_bytes}, {ETHERNET_BACKUP, old_bytes}},
     {},
     {},
     "fsync",
     SYS_fsync,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET_BACKUP, more_records); },
     {{ETHERNET, old_bytes}, {ETHERNET_BACKUP, old_bytes + more_records}},
     false},
    {"BackupCopiedBackWrittenInTheRename",
     {{ETHERNET, old_bytes}, {ETHERNET_BACKUP, old_bytes}},
     {},
     {},
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET_BACKUP, more_records); },
     {{ETHERNET, old_bytes}, {ETHERNET_BACKUP, old_bytes + more_records}},
     false},
    {"AppendBeforeTheLook",
     {{ETHERNET, old_bytes}},
     {},
     {},
     "fsync",
     SYS_fsync,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET, more_records); },
     {{ETHERNET, old_bytes + more_records}}},
    {"AppendInTheTextsFlush",
     {{ETHERNET, old_bytes}},
     {},
     {},
     "fsync",
     SYS_fsync,
     "ethernet.desc.desc_convert-tmp",
     [](const scratch_dir &w) { append(w / ETHERNET, more_records); },
     {{ETHERNET, old_bytes + more_records}}},
    {"AppendInTheRename",
     {{ETHERNET, old_bytes}},
     {},
     {},
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET, more_records); },
     {{ETHERNET, old_bytes + more_records}}},
    {"AppendBeforeTheLookWithACopiedBackup",
     {{ETHERNET, old_bytes}},
     {},
     NO_LINKS,
     "fsync",
     SYS_fsync,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET, more_records); },
     {{ETHERNET, old_bytes + more_records}}},
    {"AppendInTheRenameWithACopiedBackup",
     {{ETHERNET, old_bytes}},
     {},
     NO_LINKS,
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET, more_records); },
     {{ETHERNET, old_bytes + more_records}}},
    {"SameSizeEditWithItsTimePutBack",
     {{ETHERNET, old_bytes}},
     {},
     {},
     "fsync",
     SYS_fsync,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { edit_in_place(w / ETHERNET); },
     {{ETHERNET, edited(old_bytes)}}},
    {"TextEditedInTheRevertsRename",
     {{ETHERNET, expected_text(old_bytes)}, {ETHERNET_BACKUP, old_bytes}},
     {"--revert"},
     {},
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET, other_text); },
     {{ETHERNET, expected_text(old_bytes) + other_text}, {ETHERNET_BACKUP, old_bytes}},
     false},
    {"DatabaseCreatedInTheRevertsRename",
     {{ETHERNET_BACKUP, old_bytes}},
     {"--revert"},
     {},
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { write_file(w / ETHERNET, other_text); },
     {{ETHERNET, other_text}, {ETHERNET_BACKUP, old_bytes}},
     false},
    // Saved over the database just before the exchange: the save came out
    // and goes back, and the backup stays, the old records' last name.
    {"SavedByRenameInTheRename",
     {{ETHERNET, old_bytes}},
     {},
     {},
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { save_by_rename(w / ETHERNET, other_text); },
     {{ETHERNET, other_text}, {ETHERNET_BACKUP, old_bytes}},
     true,
     -1,
     {ETHERNET_BACKUP + ": the old records are kept here"}},
    // The file that goes in must be the one verified: a file renamed under
    // the backup name just before the exchange is not the backup. Under
    // the database's name once the looks after see it, it stays there, as
    // a save made just after would, and the text keeps the backup's name.
    {"BackupSavedOverInTheRevertsExchange",
     {{ETHERNET, expected_text(old_bytes)}, {ETHERNET_BACKUP, old_bytes}},
     {"--revert"},
     {},
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { save_by_rename(w / ETHERNET_BACKUP, other_text); },
     {{ETHERNET, other_text}, {ETHERNET_BACKUP, expected_text(old_bytes)}},
     false,
     -1,
     {ETHERNET_BACKUP + ": the text is kept here"}},
    // Where the file system refuses renameat2's flags, such a save is moved
    // onto the database's name by the plain rename, which takes the text's
    // last name: the save stays there, as one made just after would, and the
    // text is written back under the backup's name from the file the run
    // holds.
    {"BackupSavedOverInTheRevertsPlainRename",
     {{ETHERNET, expected_text(old_bytes)}, {ETHERNET_BACKUP, old_bytes}},
     {"--revert"},
     {"--inject=renameat2:error=EINVAL"},
     "renameat",
     SYS_renameat,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { save_by_rename(w / ETHERNET_BACKUP, other_text); },
     {{ETHERNET, other_text}, {ETHERNET_BACKUP, expected_text(old_bytes)}},
     false,
     -1,
     {ETHERNET_BACKUP + ": the text is kept here"}},
    // The same for the whole copy that replaces an unfinished one.
    {"UnfinishedCopySavedOverInItsReplace",
     {{ETHERNET, old_bytes},
      {ETHERNET_BACKUP, old_bytes.substr(0, 78 * 10)},
      {ETHERNET_TEMP, expected_text(old_bytes).substr(0, 100)}},
     {},
     {},
     "renameat,renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { save_by_rename(w / ETHERNET_BACKUP, other_text); },
     {{ETHERNET, old_bytes}, {ETHERNET_BACKUP, other_text}},
     false,
     SYS_renameat},
    // Where the file system refuses renameat2's flags, a write to the text
    // just before the plain rename comes back with the text, and a save over
    // the backup leaves the old file with no other name: the text goes back,
    // and the old file's bytes are written back from the file the run holds.
    {"TextWrittenInTheRevertsPlainRename",
     {{ETHERNET, expected_text(old_bytes)}, {ETHERNET_BACKUP, old_bytes}},
     {"--revert"},
     {"--inject=renameat2:error=EINVAL"},
     "renameat",
     SYS_renameat,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { append(w / ETHERNET, other_text); },
     {{ETHERNET, expected_text(old_bytes) + other_text}, {ETHERNET_BACKUP, old_bytes}},
     false},
    {"BackupSavedOverInThePlainRename",
     {{ETHERNET, old_bytes}},
     {},
     {"--inject=renameat2:error=EINVAL"},
     "renameat",
     SYS_renameat,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { save_by_rename(w / ETHERNET_BACKUP, other_text); },
     {{ETHERNET, old_bytes}, {ETHERNET_BACKUP, other_text}},
     false,
     -1,
     {ETHERNET_BACKUP + ": another program wrote or renamed a file here; it is kept"}},
    {"SavedByRenameInTheRevertsRename",
     {{ETHERNET, expected_text(old_bytes)}, {ETHERNET_BACKUP, old_bytes}},
     {"--revert"},
     {},
     "renameat2",
     SYS_renameat2,
     IN_THE_DIRECTORY,
     [](const scratch_dir &w) { save_by_rename(w / ETHERNET, other_text); },
     {{ETHERNET, other_text}, {ETHERNET_BACKUP, old_bytes}},
     false},
};

using OtherWriter = traced_table<writer_case>;

// What the other program wrote is in the database afterwards, the backup is
// what it was or what the other program made it, the run says the database
// changed, and a later run finishes the job.
TEST_P(OtherWriter, WhatItWroteIsKept)
{
    const writer_case &c = GetParam();
    scratch_dir work, capture;
    lay_out(work, c.before);
    // FDDI is what the action leaves as it is.
    bool reverting = !c.args.empty();
    const std::string fddi = reverting ? OLD_FDDI : FDDI_TEXT;
    write_file(work / FDDI, fddi);
    std::vector<std::string> more = {"-P", *c.on ? work / c.on : work.path()};
    more.insert(more.end(), c.strace_options.begin(), c.strace_options.end());
    started_run started =
        start_held(in_work(work, c.args), c.held_in, c.number, capture, 1, more, c.or_number);
    c.other(work);
    run_result r = finish(started);

    EXPECT_EQ(r.status, 1);
    std::string told = "desc_convert: " + work / ETHERNET + CHANGED;
    for (const std::string &also : c.also_told)
        told += "desc_convert: " + work / also + "\n";
    EXPECT_EQ(r.err, told);
    std::map<std::string, std::string> files = c.after;
    files[FDDI] = fddi;
    EXPECT_EQ(snapshot(work.path()), files);

    run_result later = run_desc_convert(in_work(work, c.args));
    EXPECT_EQ(later.status, c.later_finishes ? 0 : 1) << later.err;
}

INSTANTIATE_TEST_SUITE_P(Table, OtherWriter, ::testing::ValuesIn(writers),
                         [](const auto &info) { return std::string(info.param.name); });

// Which look (newfstatat) at `name` of the directory `dir`, counted as
// strace's path filter counts the calls on `dir`, is the first after the
// text's rename in a plain run of `options`. The run acts on its own copy.
int look_after_the_rename(run_options options, const std::string &dir, const std::string &name)
{
    scratch_dir capture;
    options.wrapper = strace_wrapper({"-P", dir}, capture / "trace");
    EXPECT_EQ(run_desc_convert(options).status, 0);
    std::istringstream trace(read_file(capture / "trace").value_or(""));
    int looks = 0;
    bool renamed = false;
    for (std::string line; std::getline(trace, line);) {
        line.erase(0, line.find_first_not_of("0123456789 ")); // the process's id
        bool look = line.rfind("newfstatat(", 0) == 0;
        looks += look;
        renamed = renamed || line.rfind("renameat", 0) == 0;
        if (renamed && look && line.find("\"" + name + "\"") != std::string::npos)
            return looks;
    }
    return 0;
}

// What the way back leaves where another program acts in its moment: what
// that program wrote stays where it put it, and the run says where the
// database's own bytes are.
class WayBack : public traced_test {
protected:
    void expect_files(const std::map<std::string, std::string> &files)
    {
        EXPECT_EQ(snapshot(work.path()), files);
    }
    std::string told(const std::string &name, const std::string &what)
    {
        return "desc_convert: " + work / name + ": " + what + "\n";
    }
    scratch_dir work, capture;
};

const std::string KEPT = "another program wrote or renamed a file here; it is kept";

// A text rebuilt from its backup is in place when the backup is found
// changed; in that moment another program saves the database. The undo
// leaves that save alone: it no longer holds the text it would take back.
TEST_F(WayBack, UndoLeavesASaveMadeOnceTheTextWasInPlace)
{
    scratch_dir probe;
    write_file(probe / ETHERNET_BACKUP, old_bytes);
    write_file(probe / FDDI, FDDI_TEXT);
    // The look at the backup once the text is in place.
    int look = look_after_the_rename(in_work(probe), probe.path(), ETHERNET_BACKUP);
    ASSERT_GT(look, 0);

    write_file(work / ETHERNET_BACKUP, old_bytes);
    write_file(work / FDDI, FDDI_TEXT);
    started_run started =
        start_held(in_work(work), "newfstatat", SYS_newfstatat, capture, look, {"-P", work.path()});
    append(work / ETHERNET_BACKUP, more_records);
    save_by_rename(work / ETHERNET, other_text);
    run_result r = finish(started);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, told(ETHERNET, "changed while it was being converted") + told(ETHERNET, KEPT) +
                         told(ETHERNET_BACKUP, "the old records are kept here"));
    expect_files(
        {{ETHERNET, other_text}, {ETHERNET_BACKUP, old_bytes + more_records}, {FDDI, FDDI_TEXT}});
}

// A revert whose second database cannot be reverted takes the first back,
// but not where another program saved the first database meanwhile: its
// save stays, and the text stays under the backup name.
TEST_F(WayBack, RevertLeavesASaveOfTheFirstDatabaseMadeMeanwhile)
{
    const std::map<std::string, std::string> converted = {{ETHERNET, expected_text(old_bytes)},
                                                          {ETHERNET_BACKUP, old_bytes},
                                                          {FDDI, FDDI_TEXT},
                                                          {FDDI_BACKUP, OLD_FDDI}};
    scratch_dir probe;
    lay_out(probe, converted);
    lay_out(work, converted);
    // FDDI's look at its backup, once Ethernet's is back: FDDI's backup is
    // changed then, and Ethernet's database saved.
    int look = look_after_the_rename(in_work(probe, {"--revert"}), probe.path(), FDDI_BACKUP);
    ASSERT_GT(look, 0);
    started_run started = start_held(in_work(work, {"--revert"}), "newfstatat", SYS_newfstatat,
                                     capture, look, {"-P", work.path()});
    append(work / FDDI_BACKUP, more_records);
    save_by_rename(work / ETHERNET, other_text);
    run_result r = finish(started);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, told(ETHERNET, KEPT) + told(ETHERNET_BACKUP, "the text is kept here") +
                         told(FDDI, "changed while it was being converted"));
    expect_files({{ETHERNET, other_text},
                  {ETHERNET_BACKUP, expected_text(old_bytes)},
                  {FDDI, FDDI_TEXT},
                  {FDDI_BACKUP, OLD_FDDI + more_records}});
}

// Bytes written to the text, after its exchange, through a descriptor that
// another program opened before the revert: the text stays, with them.
TEST_F(WayBack, RevertKeepsATextWrittenThroughAnEarlierDescriptor)
{
    write_file(work / ETHERNET, expected_text(old_bytes));
    write_file(work / ETHERNET_BACKUP, old_bytes);
    write_file(work / FDDI, OLD_FDDI);
    int earlier = open((work / ETHERNET).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(earlier, 0);
    // The directory's flush, after the exchange and before the texts go.
    started_run started = start_held(in_work(work, {"--revert"}), "fsync", SYS_fsync, capture, 1,
                                     {"-P", work.path()});
    EXPECT_EQ(write(earlier, other_text.data(), other_text.size()), ssize_t(other_text.size()));
    EXPECT_EQ(close(earlier), 0);
    run_result r = finish(started);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              told(ETHERNET_BACKUP, "the text was changed during the revert; it is kept here"));
    expect_files({{ETHERNET, old_bytes},
                  {ETHERNET_BACKUP, expected_text(old_bytes) + other_text},
                  {FDDI, OLD_FDDI}});
}

// The work directory's name moved while strace holds the run in the text's
// fsync, or in the backup's link: the old files in one directory, converted
// ones in the other.
struct move_case {
    const char *name;
    const char *held_in;  // the call the run is held in, to strace
    long number;          // and its number
    const char *on;       // the file of the work directory it acts on
    bool through_symlink; // the work path is a link, re-pointed
};

void PrintTo(const move_case &c, std::ostream *out)
{
    *out << c.name;
}

const std::vector<move_case> moves = {
    {"RenamedDuringFsync", "fsync", SYS_fsync, "ethernet.desc.desc_convert-tmp", false},
    {"RenamedDuringLink", "link,linkat", SYS_linkat, "", false},
    {"SymlinkRepointedDuringFsync", "fsync", SYS_fsync, "ethernet.desc.desc_convert-tmp", true},
    {"SymlinkRepointedDuringLink", "link,linkat", SYS_linkat, "", true},
};

std::map<std::string, std::string> old_files()
{
    return {{ETHERNET, old_bytes}, {FDDI, OLD_FDDI}};
}

std::map<std::string, std::string> converted_files()
{
    return {{ETHERNET, expected_text(old_bytes)},
            {ETHERNET_BACKUP, old_bytes},
            {FDDI, FDDI_TEXT},
            {FDDI_BACKUP, OLD_FDDI}};
}

using MovedWorkDirectory = traced_table<move_case>;

// The run goes on in the directory it opened; the directory that took over
// the name is never touched.
TEST_P(MovedWorkDirectory, RunStaysInTheDirectoryItOpened)
{
    const move_case &c = GetParam();
    scratch_dir base, capture, other;
    std::string opened = base / "korvel";
    ASSERT_EQ(mkdir(opened.c_str(), 0755), 0);
    lay_out(opened, old_files());
    lay_out(other, converted_files());
    auto others_before = snapshot(other.path());
    std::string work_path = opened;
    if (c.through_symlink) {
        work_path = base / "current";
        ASSERT_EQ(symlink(opened.c_str(), work_path.c_str()), 0);
    }

    std::string on = *c.on ? opened + "/" + c.on : opened;
    started_run started =
        start_held(in_work(work_path), c.held_in, c.number, capture, 1, {"-P", on});
    if (c.through_symlink) {
        std::string repointed = base / "current.new";
        ASSERT_EQ(symlink(other.path().c_str(), repointed.c_str()), 0);
        ASSERT_EQ(rename(repointed.c_str(), work_path.c_str()), 0);
    } else {
        ASSERT_EQ(rename(opened.c_str(), (base / "korvel.moved").c_str()), 0);
        ASSERT_EQ(symlink(other.path().c_str(), opened.c_str()), 0);
        opened = base / "korvel.moved";
    }
    run_result r = finish(started);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_files(snapshot(other.path()), others_before))
        << "the other directory was touched";
    EXPECT_EQ(snapshot(opened), converted_files());
}

INSTANTIATE_TEST_SUITE_P(Table, MovedWorkDirectory, ::testing::ValuesIn(moves),
                         [](const auto &info) { return std::string(info.param.name); });

// A backup copy that a killed run did not finish, beside a database that
// cannot be converted: the failed run leaves it exactly as it was.
TEST(FailedRun, LeavesAnUnfinishedCopyAsItWas)
{
    scratch_dir work;
    std::string forging = old_bytes + old_record("aa", "evil\n0800200c9a66:forged");
    write_file(work / ETHERNET, forging);
    write_file(work / ETHERNET_BACKUP, old_bytes.substr(0, 78 * 100));
    write_file(work / ETHERNET_TEMP, expected_text(forging).substr(0, 100));
    write_file(work / FDDI, FDDI_TEXT);
    ASSERT_EQ(chmod((work / ETHERNET_BACKUP).c_str(), 0640), 0);
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, (work / ETHERNET_BACKUP).c_str(), times, 0), 0);
    struct stat before;
    ASSERT_EQ(stat((work / ETHERNET_BACKUP).c_str(), &before), 0);

    run_result r = run_desc_convert(in_work(work));

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "desc_convert: " + work / ETHERNET +
                         ": record 3001: the description holds a line feed\n");
    struct stat after;
    ASSERT_EQ(stat((work / ETHERNET_BACKUP).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, times[1].tv_nsec);
    std::map<std::string, std::string> files = {
        {ETHERNET, forging}, {ETHERNET_BACKUP, old_bytes.substr(0, 78 * 100)}, {FDDI, FDDI_TEXT}};
    EXPECT_EQ(snapshot(work.path()), files);
}

// What another user can do where root runs the upgrade.
class OtherUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!not_root().empty() || !have_program("setpriv"))
            GTEST_SKIP() << (not_root().empty() ? "setpriv is not installed" : not_root());
    }
    const uid_t NOBODY = 65534;
};

// In a directory anyone may write to, another user's file under the backup
// name is not the database's backup, even with the same bytes: that user
// could remove it.
TEST_F(OtherUser, FileUnderTheBackupNameIsInTheWay)
{
    scratch_dir work;
    ASSERT_EQ(chmod(work.path().c_str(), 01777), 0);
    write_file(work / ETHERNET, old_bytes);
    write_file(work / ETHERNET_BACKUP, old_bytes);
    ASSERT_EQ(chown((work / ETHERNET_BACKUP).c_str(), NOBODY, NOBODY), 0);
    write_file(work / FDDI, FDDI_TEXT);

    run_result r = run_desc_convert(in_work(work));

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "desc_convert: " + work / ETHERNET_BACKUP +
                         ": another file already has the backup name\n");
    std::map<std::string, std::string> files = {
        {ETHERNET, old_bytes}, {ETHERNET_BACKUP, old_bytes}, {FDDI, FDDI_TEXT}};
    EXPECT_EQ(snapshot(work.path()), files);
}

// In a directory anyone may write to, another user's private lock file
// stops a user's run, which cannot open it, and so stops the user's check
// too, in the run's words.
TEST_F(OtherUser, LockFileOfAnotherStopsTheCheckAsTheRun)
{
    const uid_t USER = 65533;
    scratch_dir work;
    ASSERT_EQ(chmod(work.path().c_str(), 01777), 0);
    write_file(work / ETHERNET, old_bytes);
    write_file(work / FDDI, FDDI_TEXT);
    write_file(work / LOCK_FILE, "");
    ASSERT_EQ(chmod((work / LOCK_FILE).c_str(), 0600), 0);
    for (const std::string &name : {ETHERNET, FDDI})
        ASSERT_EQ(chown((work / name).c_str(), USER, USER), 0);
    ASSERT_EQ(chown((work / LOCK_FILE).c_str(), NOBODY, NOBODY), 0);
    run_options options = in_work(work, {"--check"});
    options.wrapper = {"setpriv", "--reuid=" + std::to_string(USER),
                       "--regid=" + std::to_string(USER), "--clear-groups"};
    run_result check = run_desc_convert(options);
    options.args = {};
    run_result r = run_desc_convert(options);

    const std::string reason = "cannot lock work directory: Permission denied";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "desc_convert: " + work / LOCK_FILE + ": " + reason + "\n");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, work / LOCK_FILE + ": would fail: " + reason + "\n");
    EXPECT_EQ(read_file(work / ETHERNET), old_bytes);
}

// A user who can only read the work directory locks what it can, the
// directory itself and the lock file, and holds on: the run goes at once.
TEST_F(OtherUser, CannotHoldTheRunBack)
{
    if (!have_program("flock"))
        GTEST_SKIP() << "flock is not installed";
    scratch_dir work;
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    write_file(work / ETHERNET, old_bytes);
    write_file(work / FDDI, FDDI_TEXT);
    write_file(work / LOCK_FILE, ""); // as a run before leaves it
    ASSERT_EQ(chmod((work / LOCK_FILE).c_str(), 0600), 0);

    std::string script = "flock -n " + work.path() + " sleep 20 & flock -n " + work / LOCK_FILE +
                         " sleep 20 & sleep 0.3; wait";
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        setpgid(0, 0);
        execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
               script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The lock file is root's own, which it cannot open: the directory is
    // what it holds.
    EXPECT_TRUE(wait_until([&] { return flock_held(work.path()); }))
        << "the other user never held the directory";
    run_options options = in_work(work);
    options.timeout_seconds = 10;
    run_result r = run_desc_convert(options);
    if (holder > 0)
        kill(-holder, SIGKILL); // its group: setpriv's shell and its flocks
    waitpid(holder, nullptr, 0);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(work / ETHERNET), expected_text(old_bytes));
}

// Extended attributes, read as getfattr shows them.
std::map<std::string, std::string> attributes_of(const std::string &path)
{
    std::map<std::string, std::string> found;
    char names[65536];
    ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < length; at += ssize_t(std::string(names + at).size()) + 1) {
        std::string name = names + at;
        if (name.rfind("security.", 0) == 0)
            continue; // a security module's label, not the file's own
        char value[65536];
        ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        found[name] = std::string(value, size_t(size < 0 ? 0 : size));
    }
    return found;
}

// A POSIX ACL as the kernel stores it: version 2, then entries of tag,
// permissions and id, in tag order.
std::string acl(const std::vector<std::array<uint32_t, 3>> &entries)
{
    std::string bytes;
    auto put = [&bytes](uint32_t value, size_t size) {
        for (size_t i = 0; i < size; ++i)
            bytes += char((value >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const auto &[tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return bytes;
}

enum : uint32_t { USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, MASK = 0x10, OTHER = 0x20 };
const uint32_t NONE = 0xffffffff, NOBODY = 65534;
// The owner may read and write, the group and user nobody may read.
const std::string READ_FOR_NOBODY = acl({{USER_OBJ, 6, NONE},
                                         {USER, 4, NOBODY},
                                         {GROUP_OBJ, 4, NONE},
                                         {MASK, 4, NONE},
                                         {OTHER, 0, NONE}});
const std::string ALL_FOR_NOBODY = acl({{USER_OBJ, 7, NONE},
                                        {USER, 7, NOBODY},
                                        {GROUP_OBJ, 7, NONE},
                                        {MASK, 7, NONE},
                                        {OTHER, 0, NONE}});

bool set_attribute(const std::string &path, const std::string &name, const std::string &value)
{
    return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

struct attribute_case {
    const char *name;
    std::map<std::string, std::string> database; // attributes of the old file
    std::string directory_default;               // a default ACL of the work directory
    std::vector<std::string> strace_options;
    bool rebuilt; // from the backup, the database missing
};

void PrintTo(const attribute_case &c, std::ostream *out)
{
    *out << c.name;
}

const std::vector<attribute_case> attribute_cases = {
    {"AccessAcl", {{"system.posix_acl_access", READ_FOR_NOBODY}}, "", {}, false},
    {"UserAttribute", {{"user.origin", "typed by hand"}}, "", {}, false},
    {"DefaultAclOfTheDirectory", {}, ALL_FOR_NOBODY, {}, false},
    {"CopiedBackup",
     {{"system.posix_acl_access", READ_FOR_NOBODY}, {"user.origin", "typed by hand"}},
     ALL_FOR_NOBODY,
     NO_LINKS,
     false},
    {"RebuiltFromTheBackup",
     {{"system.posix_acl_access", READ_FOR_NOBODY}, {"user.origin", "typed by hand"}},
     ALL_FOR_NOBODY,
     {},
     true},
};

class Attributes : public ::testing::TestWithParam<attribute_case> {
protected:
    void SetUp() override
    {
        write_file(work / "probe", "");
        if (!set_attribute(work / "probe", "system.posix_acl_access", READ_FOR_NOBODY) ||
            !set_attribute(work / "probe", "user.probe", "1"))
            GTEST_SKIP() << "the file system of " << work.path()
                         << " keeps no ACLs or user attributes";
        ASSERT_EQ(unlink((work / "probe").c_str()), 0);
    }
    scratch_dir work;
};

// The text and the backup have exactly the old file's attributes: a user the
// old file's ACL lets read still may, and one the directory's default would
// let read may not, not even while the run writes.
TEST_P(Attributes, TextAndBackupHaveExactlyTheOldFilesOwn)
{
    const attribute_case &c = GetParam();
    if (!c.strace_options.empty() && !strace_unusable().empty())
        GTEST_SKIP() << strace_unusable();
    const std::string &old_name = c.rebuilt ? ETHERNET_BACKUP : ETHERNET;
    write_file(work / old_name, old_bytes);
    ASSERT_EQ(chmod((work / old_name).c_str(), 0640), 0);
    for (const auto &[name, value] : c.database)
        ASSERT_TRUE(set_attribute(work / old_name, name, value)) << name;
    write_file(work / FDDI, FDDI_TEXT);
    // Set last, so that only the files the run makes could take it.
    if (!c.directory_default.empty()) {
        ASSERT_TRUE(set_attribute(work.path(), "system.posix_acl_default", c.directory_default));
    }
    std::map<std::string, std::string> old_attributes = attributes_of(work / old_name);

    run_options options = in_work(work);
    if (!c.strace_options.empty())
        options.wrapper = strace_wrapper(c.strace_options);
    run_result r = run_desc_convert(options);

    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &name : {ETHERNET, ETHERNET_BACKUP}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(attributes_of(work / name), old_attributes);
        struct stat status;
        ASSERT_EQ(stat((work / name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(read_file(work / ETHERNET), expected_text(old_bytes));
}

INSTANTIATE_TEST_SUITE_P(Table, Attributes, ::testing::ValuesIn(attribute_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The temporary file holds the text before it has its final attributes: once
// it is written, and before it gets the old file's mode and attributes, the
// directory's default is not on it.
TEST_F(Attributes, DirectoryDefaultIsNeverOnTheWrittenText)
{
    if (!strace_unusable().empty())
        GTEST_SKIP() << strace_unusable();
    scratch_dir capture;
    write_file(work / ETHERNET, old_bytes);
    ASSERT_EQ(chmod((work / ETHERNET).c_str(), 0640), 0);
    write_file(work / FDDI, FDDI_TEXT);
    ASSERT_TRUE(set_attribute(work.path(), "system.posix_acl_default", ALL_FOR_NOBODY));

    started_run started =
        start_held(in_work(work), "fchmod", SYS_fchmod, capture, 1, {"-P", work / ETHERNET_TEMP});
    std::map<std::string, std::string> temp = attributes_of(work / ETHERNET_TEMP);
    run_result r = finish(started);

    EXPECT_EQ(temp.count("system.posix_acl_access"), 0u);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(attributes_of(work / ETHERNET).empty());
}

// An attribute the text cannot be given fails the database as it was.
TEST_F(Attributes, ThatCannotBeGivenFailsTheDatabaseAsItWas)
{
    if (!strace_unusable().empty())
        GTEST_SKIP() << strace_unusable();
    write_file(work / ETHERNET, old_bytes);
    ASSERT_TRUE(set_attribute(work / ETHERNET, "user.origin", "typed by hand"));
    write_file(work / FDDI, FDDI_TEXT);
    run_options options = in_work(work);
    options.wrapper = strace_wrapper({"--inject=fsetxattr:error=EPERM"});
    run_result r = run_desc_convert(options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "desc_convert: " + work / ETHERNET +
                         ": cannot give the text the old file's attributes: "
                         "Operation not permitted\n");
    std::map<std::string, std::string> files = {{ETHERNET, old_bytes}, {FDDI, FDDI_TEXT}};
    EXPECT_EQ(snapshot(work.path()), files);
    EXPECT_EQ(attributes_of(work / ETHERNET).at("user.origin"), "typed by hand");
}

} // namespace
