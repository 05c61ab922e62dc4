// A run takes back only its own files, and removes a file only where its
// bytes are kept under another name: another program acts at a named
// moment of the run (the moments build stops there), or another user's
// file stands under the run's own names.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string OLD = old_database(3000);
const std::string TEXT = expected_text(OLD);
const std::string SAVED = "0800200c9a66:saved by another program\n";
const std::string LINE = "0000deadbeef:written through a descriptor opened earlier\n";
const std::string RECORD =
    old_record("0000deadbeef", "written through a descriptor opened earlier");

const std::string CHANGED = "changed while it was being converted";
const std::string OLD_RECORDS_KEPT = "the old records are kept here";
const std::string TEXT_KEPT = "the text is kept here";
const std::string OTHER_FILE_KEPT = "another program wrote or renamed a file here; it is kept";
const std::string WRITTEN_IN_THE_REVERT = "the text was changed during the revert; it is kept here";

// Another program acting on the Ethernet database at one moment of a run;
// FDDI is where the action leaves it, so the run acts on Ethernet alone.
struct moment_case {
    const char *name;
    std::map<std::string, std::string> before; // the Ethernet files
    std::vector<std::string> args;
    const char *moment;
    // What the other program does, given the work directory and a
    // descriptor of the database it opened before the run.
    std::function<void(const scratch_dir &, int)> other;
    std::map<std::string, std::string> after; // the Ethernet files left
    std::vector<std::string> told;            // "<name>: <what>" on stderr, in order
    int later_status;                         // of the same action run again
    // What that run leaves of the Ethernet files; none: it changes nothing.
    std::map<std::string, std::string> later = {};
};

void PrintTo(const moment_case &c, std::ostream *out)
{
    *out << c.name;
}

void append(int fd, const std::string &bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

const std::vector<moment_case> moments = {
    // A save right after the text took the database's name stays there;
    // the old records stay in the backup, whose link the run made.
    {"SaveJustAfterTheExchangeStays",
     {{ETHERNET, OLD}},
     {},
     "renamed",
     [](const scratch_dir &w, int) { save_by_rename(w / ETHERNET, SAVED); },
     {{ETHERNET, SAVED}, {ETHERNET_BACKUP, OLD}},
     {ETHERNET + ": " + CHANGED, ETHERNET_BACKUP + ": " + OLD_RECORDS_KEPT},
     0},
    {"SaveJustAfterTheRebuiltTextIsInPlaceStays",
     {{ETHERNET_BACKUP, OLD}},
     {},
     "renamed",
     [](const scratch_dir &w, int) { save_by_rename(w / ETHERNET, SAVED); },
     {{ETHERNET, SAVED}, {ETHERNET_BACKUP, OLD}},
     {ETHERNET + ": " + CHANGED},
     0},
    // The backup is linked from the file examined, never from a save that
    // took the name just before: where the examined file has no name left,
    // no backup stays.
    {"SaveJustBeforeTheBackupIsLinkedIsNotTheBackup",
     {{ETHERNET, OLD}},
     {},
     "link",
     [](const scratch_dir &w, int) { save_by_rename(w / ETHERNET, SAVED); },
     {{ETHERNET, SAVED}},
     {ETHERNET + ": " + CHANGED},
     0},
    {"MovedAsideJustBeforeTheBackupIsLinked",
     {{ETHERNET, OLD}},
     {},
     "link",
     [](const scratch_dir &w, int) {
         ASSERT_EQ(rename((w / ETHERNET).c_str(), (w / "ethernet.desc.moved").c_str()), 0);
         write_file(w / ETHERNET, SAVED);
     },
     {{ETHERNET, SAVED}, {ETHERNET_BACKUP, OLD}, {"ethernet.desc.moved", OLD}},
     {ETHERNET + ": " + CHANGED, ETHERNET_BACKUP + ": " + OLD_RECORDS_KEPT},
     0},
    {"SaveJustAfterTheRevertsExchangeStays",
     {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}},
     {"--revert"},
     "renamed",
     [](const scratch_dir &w, int) { save_by_rename(w / ETHERNET, SAVED); },
     {{ETHERNET, SAVED}, {ETHERNET_BACKUP, TEXT}},
     {ETHERNET + ": " + CHANGED, ETHERNET_BACKUP + ": " + TEXT_KEPT},
     1},
    // Bytes written to the text through a descriptor opened before the
    // run, just before its removal: the text keeps the backup's name, with
    // them.
    {"LineWrittenJustBeforeTheTextIsRemoved",
     {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}},
     {"--revert"},
     "remove",
     [](const scratch_dir &, int earlier) { append(earlier, LINE); },
     {{ETHERNET, OLD}, {ETHERNET_BACKUP, TEXT + LINE}},
     {ETHERNET_BACKUP + ": " + WRITTEN_IN_THE_REVERT},
     0},
    // A removal moves the file aside first and looks at what it moved: a
    // save that took the name in that moment goes back, and stays.
    {"SaveOverTheBackupJustBeforeTheTextIsRemovedStays",
     {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}},
     {"--revert"},
     "remove",
     [](const scratch_dir &w, int) { save_by_rename(w / ETHERNET_BACKUP, SAVED); },
     {{ETHERNET, OLD}, {ETHERNET_BACKUP, SAVED}},
     {ETHERNET_BACKUP + ": " + OTHER_FILE_KEPT},
     0},
    // A killed run's text under its aside name goes by way of this run's
    // own: a save over it in that moment stays.
    {"SaveOverALeftoverUnderAnAsideNameJustBeforeItGoesStays",
     {{ETHERNET, OLD}, {ETHERNET_LEFT_ASIDE, TEXT}},
     {"--revert"},
     "remove",
     [](const scratch_dir &w, int) { save_by_rename(w / ETHERNET_LEFT_ASIDE, SAVED); },
     {{ETHERNET, OLD}, {ETHERNET_LEFT_ASIDE, SAVED}},
     {ETHERNET_LEFT_ASIDE + ": " + OTHER_FILE_KEPT},
     1},
    // The old file's second name under the temporary name goes once the
    // text is in place: where the backup, its other name, went in that
    // moment, the old records get the temporary name back.
    {"SaveOverTheBackupJustBeforeTheOldFilesLastNameGoes",
     {{ETHERNET, OLD}},
     {},
     "remove",
     [](const scratch_dir &w, int) { save_by_rename(w / ETHERNET_BACKUP, SAVED); },
     {{ETHERNET, TEXT}, {ETHERNET_BACKUP, SAVED}, {ETHERNET_TEMP, OLD}},
     {ETHERNET_TEMP + ": " + OLD_RECORDS_KEPT},
     1},
    // Written then through a descriptor opened before, the old file has
    // what the text lacks: it takes the database's name back, and the
    // database fails, to be converted again.
    {"AppendJustBeforeTheOldFilesSecondNameGoes",
     {{ETHERNET, OLD}},
     {},
     "remove",
     [](const scratch_dir &, int earlier) { append(earlier, RECORD); },
     {{ETHERNET, OLD + RECORD}},
     {ETHERNET + ": " + CHANGED},
     0,
     {{ETHERNET, expected_text(OLD + RECORD)}, {ETHERNET_BACKUP, OLD + RECORD}}},
};

class AtAMoment : public ::testing::TestWithParam<moment_case> {};

TEST_P(AtAMoment, KeepsWhatOthersWroteTakesBackItsOwn)
{
    const moment_case &c = GetParam();
    scratch_dir work, capture;
    lay_out(work, c.before);
    bool reverting = !c.args.empty();
    const std::string fddi = reverting ? OLD_FDDI : FDDI_TEXT;
    write_file(work / FDDI, fddi);
    int earlier = open((work / ETHERNET).c_str(), O_WRONLY | O_APPEND);

    started_run started = start_stopped(in_work(work, c.args), c.moment, capture);
    c.other(work, earlier);
    go_on(started);
    run_result r = finish(started);
    if (earlier >= 0)
        close(earlier);

    EXPECT_EQ(r.status, 1);
    std::string told;
    for (const std::string &line : c.told)
        told += "desc_convert: " + work / line + "\n";
    EXPECT_EQ(r.err, told);
    std::map<std::string, std::string> files = c.after;
    files[FDDI] = fddi;
    EXPECT_TRUE(same_files(snapshot(work), files));

    run_result later = run_desc_convert(in_work(work, c.args));
    EXPECT_EQ(later.status, c.later_status) << later.err;
    if (!c.later.empty()) {
        files = c.later;
        files[FDDI] = fddi;
    }
    EXPECT_TRUE(same_files(snapshot(work), files)) << "the next run changed what was kept";
}

INSTANTIATE_TEST_SUITE_P(Table, AtAMoment, ::testing::ValuesIn(moments),
                         [](const auto &info) { return std::string(info.param.name); });

// The file a removal unlinks is the one it looked at: it waits under an
// aside name of the run's own, which no other program knows, so a save
// onto a name another program could choose, the one an earlier build used
// among them, stays; as does what another program writes in the moment.
TEST(AtTheUnlink, TheAsideNameHoldsOnlyTheFileLookedAt)
{
    const std::string earlier_aside = ETHERNET + ".desc_convert-gone";
    const struct {
        const char *name;
        std::map<std::string, std::string> before, after;
        std::vector<std::string> args;
        std::string going; // what the aside name holds at the unlink
    } cases[] = {
        {"the old file's second name, once the text is in place",
         {{ETHERNET, OLD}, {FDDI, FDDI_TEXT}},
         {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}, {FDDI, FDDI_TEXT}, {earlier_aside, SAVED}},
         {},
         OLD},
        {"the text, once the backup is back",
         {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}, {FDDI, OLD_FDDI}},
         {{ETHERNET, OLD}, {FDDI, OLD_FDDI}, {earlier_aside, SAVED}},
         {"--revert"},
         TEXT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir work, capture;
        lay_out(work, c.before);
        started_run started = start_stopped(in_work(work, c.args), "unlink", capture);
        save_by_rename(work / earlier_aside, SAVED);
        std::vector<std::string> aside;
        for (const std::string &name : names_in(work))
            if (name.rfind(ETHERNET + ASIDE_INFIX, 0) == 0)
                aside.push_back(name);
        EXPECT_EQ(aside.size(), 1u) << "no aside name, or more than one";
        if (aside.size() == 1) {
            EXPECT_TRUE(same_bytes(read_file(work / aside[0]), c.going));
        }
        go_on(started);
        run_result r = finish(started);

        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_files(snapshot(work), c.after));
    }
}

// Written just before its removal on a full file system: the text stays
// under the backup name, which needs no room.
TEST(AtAMomentOnAFullDisk, TextWrittenAsItGoesKeepsItsName)
{
    if (!not_root().empty())
        GTEST_SKIP() << not_root() << ", to mount a small file system";
    scratch_dir work, capture;
    if (!shell("mount -t tmpfs -o size=256k tmpfs " + work.path()))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string old = old_database(100);
    lay_out(work, {{ETHERNET, expected_text(old)}, {ETHERNET_BACKUP, old}, {FDDI, OLD_FDDI}});
    int earlier = open((work / ETHERNET).c_str(), O_WRONLY | O_APPEND);
    started_run started = start_stopped(in_work(work, {"--revert"}), "remove", capture);
    append(earlier, LINE);
    close(earlier);
    shell("dd if=/dev/zero of=" + work / "filler" + " bs=4k");
    go_on(started);
    run_result r = finish(started);
    auto files = snapshot(work);
    shell("umount " + work.path());

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "desc_convert: " + work / ETHERNET_BACKUP + ": " + WRITTEN_IN_THE_REVERT + "\n");
    files.erase("filler");
    EXPECT_TRUE(same_files(
        files, {{ETHERNET, old}, {ETHERNET_BACKUP, expected_text(old) + LINE}, {FDDI, OLD_FDDI}}));
}

// A file gone from its name by another program's hand before the run
// removes it is no failure: there is nothing left to remove, and its bytes
// were kept elsewhere.
TEST(AtTheRemoval, AFileGoneAlreadyIsNoFailure)
{
    const struct {
        const char *name;
        std::map<std::string, std::string> before;
        std::vector<std::string> args;
        std::string gone; // what the other program removes at the removal
        std::map<std::string, std::string> after;
    } cases[] = {
        {"the old file's second name, once the text is in place",
         {{ETHERNET, OLD}, {FDDI, FDDI_TEXT}},
         {},
         ETHERNET_TEMP,
         {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}, {FDDI, FDDI_TEXT}}},
        {"the text, once the backup is back",
         {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}, {FDDI, OLD_FDDI}},
         {"--revert"},
         ETHERNET_BACKUP,
         {{ETHERNET, OLD}, {FDDI, OLD_FDDI}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir work, capture;
        lay_out(work, c.before);
        started_run started = start_stopped(in_work(work, c.args), "remove", capture);
        ASSERT_EQ(unlink((work / c.gone).c_str()), 0);
        go_on(started);
        run_result r = finish(started);

        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_files(snapshot(work), c.after));
    }
}

// An edit of the old file in place, its modification time put back, made
// just before the backup's link: the text is made from the file as linked,
// so that it is the backup's conversion, and a revert gives the edit back.
TEST(AtTheLink, EditWithItsTimePutBackIsInTheText)
{
    scratch_dir work, capture;
    lay_out(work, {{ETHERNET, OLD}, {FDDI, FDDI_TEXT}, {FDDI_BACKUP, OLD_FDDI}});
    started_run started = start_stopped(in_work(work), "link", capture);
    std::string edited = OLD;
    edited.replace(0, 2, "ff");
    struct stat before;
    ASSERT_EQ(stat((work / ETHERNET).c_str(), &before), 0);
    int fd = open((work / ETHERNET).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "ff", 2, 0), 2);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    ASSERT_EQ(close(fd), 0);
    go_on(started);
    run_result r = finish(started);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_files(snapshot(work), {{ETHERNET, expected_text(edited)},
                                            {ETHERNET_BACKUP, edited},
                                            {FDDI, FDDI_TEXT},
                                            {FDDI_BACKUP, OLD_FDDI}}));
    run_result back = run_desc_convert(in_work(work, {"--revert"}));
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(same_files(snapshot(work), {{ETHERNET, edited}, {FDDI, OLD_FDDI}}));
}

// A revert whose second database cannot be reverted (its backup is
// immutable) takes the first back by the same guarded exchange, whose
// source is then the database's name, which other programs write: a save
// over it just before the exchange back came out with it, and goes back
// under the database's name, the text staying under the backup's; a save
// just after it stays where it was put, the old records keeping the backup
// name. Either way the next revert refuses the save.
TEST(AtAMomentOfTheUndo, ASaveOverTheDatabaseStaysUnderItsName)
{
    const struct {
        const char *name;
        const char *moment; // the first database's exchange back
        std::map<std::string, std::string> after;
        std::vector<std::string> told;
    } cases[] = {
        {"just before",
         "rename:3",
         {{ETHERNET, SAVED}, {ETHERNET_BACKUP, TEXT}},
         {ETHERNET + ": " + OTHER_FILE_KEPT, ETHERNET_BACKUP + ": " + TEXT_KEPT}},
        {"just after",
         "renamed:2",
         {{ETHERNET, SAVED}, {ETHERNET_BACKUP, OLD}},
         {ETHERNET + ": " + OTHER_FILE_KEPT}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir work, capture;
        lay_out(
            work,
            {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}, {FDDI, FDDI_TEXT}, {FDDI_BACKUP, OLD_FDDI}});
        std::string why = set_flag("+i", work / FDDI_BACKUP);
        if (!why.empty())
            GTEST_SKIP() << why;
        started_run started = start_stopped(in_work(work, {"--revert"}), c.moment, capture);
        save_by_rename(work / ETHERNET, SAVED);
        go_on(started);
        run_result r = finish(started);
        run_result later = run_desc_convert(in_work(work, {"--revert"}));
        set_flag("-i", work / FDDI_BACKUP);

        EXPECT_EQ(r.status, 1);
        std::string told;
        for (const std::string &line : c.told)
            told += "desc_convert: " + work / line + "\n";
        told += "desc_convert: " + work / FDDI +
                ": cannot put the backup back: " + error_text(EPERM) + "\n";
        EXPECT_EQ(r.err, told);
        std::map<std::string, std::string> files = c.after;
        files[FDDI] = FDDI_TEXT;
        files[FDDI_BACKUP] = OLD_FDDI;
        EXPECT_TRUE(same_files(snapshot(work), files));
        EXPECT_EQ(later.status, 1) << "the next revert took the save for a text";
    }
}

// A write to the old database the revert put back, while the other text
// goes, is that database's own: its text goes all the same.
TEST(AtTheEnd, WriteToARevertedDatabaseIsItsOwn)
{
    scratch_dir work, capture;
    lay_out(work,
            {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}, {FDDI, FDDI_TEXT}, {FDDI_BACKUP, OLD_FDDI}});
    started_run started = start_stopped(in_work(work, {"--revert"}), "remove:2", capture);
    int reverted = open((work / ETHERNET).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(reverted, 0);
    append(reverted, RECORD);
    close(reverted);
    go_on(started);
    run_result r = finish(started);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_files(snapshot(work), {{ETHERNET, OLD + RECORD}, {FDDI, OLD_FDDI}}));
}

// Another user's file under the run's temporary name, in a directory that
// anyone may write with the sticky bit, where a user may remove only files
// of its own: the check says what the run, as that user, then meets, and
// neither touches the file.
struct planted_case {
    const char *name;
    // Puts it at `path`, beside `database`, whose text is `text`.
    std::function<void(const std::string &path, const std::string &database,
                       const std::string &text)>
        plant;
    std::string told; // after the temporary file's path
};

void PrintTo(const planted_case &c, std::ostream *out)
{
    *out << c.name;
}

const uid_t USER = 65534, OTHER = 65533;
const std::string BYTES_NOWHERE_ELSE = "holds bytes found nowhere else; it is kept";

const std::vector<planted_case> planted = {
    // The start of the database's own text: a run's, but not the user's to
    // remove.
    {"StartOfItsText",
     [](const std::string &path, const std::string &, const std::string &text) {
         write_file(path, text.substr(0, 20));
     },
     "cannot remove leftover temporary file: Operation not permitted"},
    {"OtherBytes",
     [](const std::string &path, const std::string &, const std::string &) {
         write_file(path, SAVED);
     },
     BYTES_NOWHERE_ELSE},
    {"SymbolicLink",
     [](const std::string &path, const std::string &database, const std::string &) {
         ASSERT_EQ(symlink(database.c_str(), path.c_str()), 0);
     },
     "not a regular file"},
    {"Fifo",
     [](const std::string &path, const std::string &, const std::string &) {
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
     },
     "not a regular file"},
    {"HardLinkOfItsOwn",
     [](const std::string &path, const std::string &, const std::string &) {
         write_file(path + ".own", SAVED);
         ASSERT_EQ(link((path + ".own").c_str(), path.c_str()), 0);
     },
     BYTES_NOWHERE_ELSE},
};

class Planted : public ::testing::TestWithParam<planted_case> {
protected:
    void SetUp() override
    {
        if (!not_root().empty() || !have_program("setpriv"))
            GTEST_SKIP() << (not_root().empty() ? "setpriv is not installed" : not_root());
    }

    run_options as_user(const std::vector<std::string> &args)
    {
        run_options options = in_work(work, args);
        options.wrapper = {"setpriv", "--reuid=" + std::to_string(USER),
                           "--regid=" + std::to_string(USER), "--clear-groups"};
        return options;
    }

    // The temporary name of `database`, whose text is `text`, holds the
    // plant, another user's; the rest is the user's.
    void plant_beside(const std::string &database, const std::string &text)
    {
        std::string temp = database + ".desc_convert-tmp";
        GetParam().plant(work / temp, work / database, text);
        for (const std::string &name : names_in(work)) {
            bool others = name == temp || name == temp + ".own";
            ASSERT_EQ(lchown((work / name).c_str(), others ? OTHER : USER, others ? OTHER : USER),
                      0);
        }
    }

    // The check of `action` fails for `database` with the plant's reason,
    // and the action, run, meets it; neither changes anything.
    void expect_foreseen(const std::vector<std::string> &action, const std::string &database)
    {
        auto before = snapshot(work);
        std::vector<std::string> checking = action;
        checking.insert(checking.begin(), "--check");
        run_result check = run_desc_convert(as_user(checking));
        run_result r = run_desc_convert(as_user(action));
        std::string reason = work / (database + ".desc_convert-tmp") + ": " + GetParam().told;
        EXPECT_EQ(check.status, 1) << check.out;
        EXPECT_NE(check.out.find(work / database + ": would fail: " + reason + "\n"),
                  std::string::npos)
            << check.out;
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("desc_convert: " + reason + "\n"), std::string::npos) << r.err;
        EXPECT_TRUE(same_files(snapshot(work), before)) << "the work directory changed";
    }

    scratch_dir work;
};

TEST_P(Planted, UnderTheTemporaryNameTheCheckSaysWhatTheRunMeets)
{
    ASSERT_EQ(chmod(work.path().c_str(), 01777), 0);
    write_file(work / ETHERNET, OLD);
    write_file(work / FDDI, FDDI_TEXT);
    plant_beside(ETHERNET, TEXT);
    expect_foreseen({}, ETHERNET);
}

TEST_P(Planted, UnderTheTemporaryNameTheRevertsCheckSaysWhatTheRevertMeets)
{
    ASSERT_EQ(chmod(work.path().c_str(), 01777), 0);
    write_file(work / ETHERNET, TEXT);
    write_file(work / ETHERNET_BACKUP, OLD);
    write_file(work / FDDI, FDDI_TEXT);
    write_file(work / FDDI_BACKUP, OLD_FDDI);
    plant_beside(FDDI, FDDI_TEXT);
    expect_foreseen({"--revert"}, FDDI);
}

INSTANTIATE_TEST_SUITE_P(Table, Planted, ::testing::ValuesIn(planted),
                         [](const auto &info) { return std::string(info.param.name); });

// In a directory with the sticky bit, another user's backup cannot be
// renamed by this user: the revert's check says so, as the revert meets it.
TEST(StickyDirectory, OtherUsersBackupTheRevertsCheckForesees)
{
    if (!not_root().empty() || !have_program("setpriv"))
        GTEST_SKIP() << (not_root().empty() ? "setpriv is not installed" : not_root());
    scratch_dir work;
    ASSERT_EQ(chmod(work.path().c_str(), 01777), 0);
    lay_out(work,
            {{ETHERNET, TEXT}, {ETHERNET_BACKUP, OLD}, {FDDI, FDDI_TEXT}, {FDDI_BACKUP, OLD_FDDI}});
    for (const std::string &name : names_in(work))
        ASSERT_EQ(chown((work / name).c_str(), name == ETHERNET_BACKUP ? OTHER : USER, USER), 0);
    auto before = snapshot(work);
    run_options options = in_work(work, {"--check", "--revert"});
    options.wrapper = {"setpriv", "--reuid=" + std::to_string(USER),
                       "--regid=" + std::to_string(USER), "--clear-groups"};
    run_result check = run_desc_convert(options);
    options.args = {"--revert"};
    run_result r = run_desc_convert(options);

    const std::string reason = ": cannot put the backup back: Operation not permitted";
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find(work / ETHERNET + ": would fail" + reason), std::string::npos)
        << check.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("desc_convert: " + work / ETHERNET + reason), std::string::npos) << r.err;
    EXPECT_TRUE(same_files(snapshot(work), before));
}

} // namespace
