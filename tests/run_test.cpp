// End-to-end runs of the built desc_convert in temporary work directories.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string old_ethernet = old_record("00a0c914c829", "Build server, rack 3") +
                                 old_record("0800200c9a66", "lab: Sun") + old_record("", "");
const std::string ethernet_text = "00a0c914c829:Build server, rack 3\n0800200c9a66:lab: Sun\n:\n";
const std::string earlier_text = "aa:converted before\n";
// Every field filled to its width: no NUL anywhere, and still old.
const std::string full_width_old = old_record(std::string(13, 'A'), std::string(65, 'd')) +
                                   old_record("00:00:0c:12:3", std::string(64, 'e') + ":") +
                                   old_record("00a0c914c829", "fine");
const std::string full_width_text = std::string(13, 'A') + ":" + std::string(65, 'd') + "\n" +
                                    "00:00:0c:12:3:" + std::string(64, 'e') + ":\n" +
                                    "00a0c914c829:fine\n";
const std::string forging_old =
    old_record("00a0c914c829", "fine") + old_record("aa", "evil\n0800200c9a66:forged");
// A database read in many pieces, whose first line feed stands far into it,
// where record numbers count across the pieces.
const std::string forging_far_in = [] {
    std::string old = old_database(30000);
    old.replace(24999 * 78, 78, old_record("ab", "evil\nab:forged"));
    old.replace(28999 * 78, 78, old_record("a\nb", "later"));
    return old;
}();

// Databases of many pieces, read and converted a piece at a time, whose
// texts are written in whole units.
const std::string large_old = old_database(120000) + "00a0c914c8"; // and a fragment
const std::string large_text = expected_text(large_old);
const std::string large_text_edited_near_its_end = [] {
    std::string edited = large_text;
    edited[edited.size() - 200] ^= 1;
    return edited;
}();
// Line feeds in two later pieces, the earlier one told.
const std::string forging_in_a_later_piece = [] {
    std::string old = large_old;
    old.replace(100000 * 78, 78, old_record("a\nb", "later"));
    old.replace(70001 * 78, 78, old_record("ab", "evil\nab:forged"));
    return old;
}();

// Texts a crash damaged: a block of NUL bytes at the end, a single NUL, the
// start zeroed, the end zeroed after a truncation. Beside the backup they
// came from, each is that backup's text but for its NUL bytes.
const std::string text_with_zeros = ethernet_text + std::string(4096, '\0');
const std::string text_with_a_nul = [] {
    std::string text = ethernet_text;
    text[20] = '\0';
    return text;
}();
const std::string text_zeroed_at_its_start = std::string(40, '\0') + ethernet_text.substr(40);
const std::string text_zeroed_after_a_cut = ethernet_text.substr(0, 30) + std::string(28, '\0');
// Without a backup, a text is told by its start: no NUL in its first
// record's bytes, and a line feed there.
const std::string text_with_a_later_nul = [] {
    std::string text = ethernet_text + ethernet_text;
    text[100] = '\0';
    return text;
}();

// Old records whose padding after a field's NUL holds a line feed in the
// first record: only the text up to the NUL counts.
const std::string line_feed_in_the_padding = std::string("aabbccddeeff\0Acme NIC\0\n", 24) +
                                             std::string(78 - 24, '\0') +
                                             old_record("0800200c9a66", "lab");
const std::string line_feed_in_the_first_record =
    old_record("aabbccddeeff", "Acme\nNIC") + old_record("0800200c9a66", "lab");

// The starts of the text that a conversion killed while writing it leaves.
const std::string partial_text = ethernet_text.substr(0, 20);
const std::string bytes_nowhere_else = "holds bytes found nowhere else; it is kept";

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
        EXPECT_EQ(read_file(work / FDDI), FDDI_TEXT);
        EXPECT_EQ(read_file(work / FDDI_BACKUP), OLD_FDDI);
    }

    scratch_dir work;
};

// One row of the table of situations a database can be in before a run.
struct outcome_case {
    const char *name;
    std::function<void(const scratch_dir &)> before; // sets up the Ethernet files
    bool done;                                       // "done" rather than "failed"
    std::map<std::string, std::string> after;        // the Ethernet files left, all of them
    std::string error; // stderr after "desc_convert: <work directory>/", if any
    // What --check says of it, where the table is of runs; "@" stands for the
    // work directory and a slash.
    std::string verdict = "";
};

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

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
     "",
     "would convert 3 records"},
    {"AlreadyText",
     [](auto &w) { put(w, ETHERNET, earlier_text); },
     true,
     {{ETHERNET, earlier_text}},
     "",
     "already text"},
    {"AlreadyTextWithBackup",
     [](auto &w) {
         put(w, ETHERNET, earlier_text);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     true,
     {{ETHERNET, earlier_text}, {ETHERNET_BACKUP, old_ethernet}},
     "",
     "already text"},
    {"MissingWithBackup",
     [](auto &w) { put(w, ETHERNET_BACKUP, old_ethernet); },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     "",
     "would rebuild from the backup"},
    {"EmptyWithBackup",
     [](auto &w) {
         put(w, ETHERNET, "");
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     "",
     "would rebuild from the backup"},
    {"NeitherThere",
     [](auto &) {},
     true,
     {{ETHERNET, ""}},
     "ethernet.desc: neither the database nor its backup exists; created an empty database",
     "would create an empty database (neither it nor its backup exists)"},
    {"EmptyWithoutBackup",
     [](auto &w) { put(w, ETHERNET, ""); },
     true,
     {{ETHERNET, ""}, {ETHERNET_BACKUP, ""}},
     "",
     "would convert 0 records"},
    {"EmptyBesideAnEmptyBackup",
     [](auto &w) {
         put(w, ETHERNET, "");
         put(w, ETHERNET_BACKUP, "");
     },
     true,
     {{ETHERNET, ""}, {ETHERNET_BACKUP, ""}},
     "",
     "already text"},
    // Beside a backup, a database is in the old layout only where it is the
    // backup's old file (or a copy, or an unfinished copy, or has its text
    // under the backup name): beside anything else, records are told by the
    // file in the way of their backup, and a damaged text by itself.
    {"BackupInTheWay",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_BACKUP, OLD_FDDI);
     },
     false,
     {{ETHERNET, old_ethernet}, {ETHERNET_BACKUP, OLD_FDDI}},
     "ethernet.desc-1.3.0: another file already has the backup name",
     "would fail: @ethernet.desc-1.3.0: another file already has the backup name"},
    {"BackupInTheWayIsADirectory",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         mkdir((w / ETHERNET_BACKUP).c_str(), 0755);
     },
     false,
     {{ETHERNET, old_ethernet}, {ETHERNET_BACKUP, NOT_REGULAR}},
     "ethernet.desc-1.3.0: another file already has the backup name",
     "would fail: @ethernet.desc-1.3.0: another file already has the backup name"},
    {"InterruptedRunLeftAHardLink",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         ASSERT_EQ(link((w / ETHERNET).c_str(), (w / ETHERNET_BACKUP).c_str()), 0);
     },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     "",
     "would convert 3 records"},
    {"BackupCopiedBackByHand",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     "",
     "would convert 3 records"},
    {"UnfinishedCopyBesideATemporaryFile",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_BACKUP, old_ethernet.substr(0, 100));
         put(w, ETHERNET + ".desc_convert-tmp", "00a0c914c829:Bui");
     },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     "",
     "would convert 3 records"},
    // What a killed run left goes where its bytes are kept elsewhere: the
    // start of the text, the start of the old bytes. Bytes found nowhere
    // else stay, and stop the run.
    {"StartOfTheTextUnderTheTemporaryNameGoes",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_TEMP, partial_text);
     },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     "",
     "would convert 3 records"},
    {"StartOfTheOldBytesUnderTheCopyNameGoes",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET + ".desc_convert-copy", old_ethernet.substr(0, 100));
     },
     true,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     "",
     "would convert 3 records"},
    {"OtherBytesUnderTheTemporaryNameStay",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_TEMP, "notes of somebody's\n");
     },
     false,
     {{ETHERNET, old_ethernet}, {ETHERNET_TEMP, "notes of somebody's\n"}},
     "ethernet.desc.desc_convert-tmp: " + bytes_nowhere_else,
     "would fail: @ethernet.desc.desc_convert-tmp: " + bytes_nowhere_else},
    {"OtherBytesUnderTheTemporaryNameBesideATextStay",
     [](auto &w) {
         put(w, ETHERNET, ethernet_text);
         put(w, ETHERNET_BACKUP, old_ethernet);
         put(w, ETHERNET_TEMP, "notes of somebody's\n");
     },
     false,
     {{ETHERNET, ethernet_text},
      {ETHERNET_BACKUP, old_ethernet},
      {ETHERNET_TEMP, "notes of somebody's\n"}},
     "ethernet.desc.desc_convert-tmp: " + bytes_nowhere_else,
     "would fail: @ethernet.desc.desc_convert-tmp: " + bytes_nowhere_else},
    // Beside a text without a backup too, a leftover of old records a run
    // cannot show is its own is named, not passed over.
    {"OldRecordsUnderTheTemporaryNameBesideATextWithoutBackupStay",
     [](auto &w) {
         put(w, ETHERNET, ethernet_text);
         put(w, ETHERNET_TEMP, old_ethernet);
     },
     false,
     {{ETHERNET, ethernet_text}, {ETHERNET_TEMP, old_ethernet}},
     "ethernet.desc.desc_convert-tmp: " + bytes_nowhere_else,
     "would fail: @ethernet.desc.desc_convert-tmp: " + bytes_nowhere_else},
    {"StartOfTheDatabaseWithoutATemporaryFileIsInTheWay",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_BACKUP, old_ethernet.substr(0, 78));
     },
     false,
     {{ETHERNET, old_ethernet}, {ETHERNET_BACKUP, old_ethernet.substr(0, 78)}},
     "ethernet.desc-1.3.0: another file already has the backup name",
     "would fail: @ethernet.desc-1.3.0: another file already has the backup name"},
    {"FieldsFillTheirWidth",
     [](auto &w) { put(w, ETHERNET, full_width_old); },
     true,
     {{ETHERNET, full_width_text}, {ETHERNET_BACKUP, full_width_old}},
     "",
     "would convert 3 records"},
    // Old records always hold a NUL somewhere: converting a text would forge
    // a line in it.
    {"TextWithoutFinalLineFeedStaysText",
     [](auto &w) { put(w, ETHERNET, "00005E005301:Only entry"); },
     true,
     {{ETHERNET, "00005E005301:Only entry"}},
     "",
     "already text"},
    {"LineFeedInADescription",
     [](auto &w) { put(w, ETHERNET, forging_old); },
     false,
     {{ETHERNET, forging_old}},
     "ethernet.desc: record 2: the description holds a line feed",
     "would fail: record 2: the description holds a line feed"},
    // A text a NUL damaged is no old file: beside the backup it came from,
    // or alone, it says so, where its lines would be taken for records.
    {"DamagedTextBesideItsBackup",
     [](auto &w) {
         put(w, ETHERNET, text_with_zeros);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     false,
     {{ETHERNET, text_with_zeros}, {ETHERNET_BACKUP, old_ethernet}},
     "ethernet.desc: neither text nor the old file its backup holds",
     "would fail: neither text nor the old file its backup holds"},
    {"DamagedTextAlone",
     [](auto &w) { put(w, ETHERNET, text_with_a_later_nul); },
     false,
     {{ETHERNET, text_with_a_later_nul}},
     "ethernet.desc: a text with a NUL byte in it, not old records",
     "would fail: a text with a NUL byte in it, not old records"},
    {"TextWithASingleNulBesideItsBackup",
     [](auto &w) {
         put(w, ETHERNET, text_with_a_nul);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     false,
     {{ETHERNET, text_with_a_nul}, {ETHERNET_BACKUP, old_ethernet}},
     "ethernet.desc: neither text nor the old file its backup holds",
     "would fail: neither text nor the old file its backup holds"},
    {"TextZeroedAtItsStartBesideItsBackup",
     [](auto &w) {
         put(w, ETHERNET, text_zeroed_at_its_start);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     false,
     {{ETHERNET, text_zeroed_at_its_start}, {ETHERNET_BACKUP, old_ethernet}},
     "ethernet.desc: neither text nor the old file its backup holds",
     "would fail: neither text nor the old file its backup holds"},
    // The bytes after a field's NUL never reach the text, in the first
    // record as in any other; a line feed in a field's text is told by its
    // record, the first too.
    {"LineFeedInThePaddingOfTheFirstRecord",
     [](auto &w) { put(w, ETHERNET, line_feed_in_the_padding); },
     true,
     {{ETHERNET, "aabbccddeeff:Acme NIC\n0800200c9a66:lab\n"},
      {ETHERNET_BACKUP, line_feed_in_the_padding}},
     "",
     "would convert 2 records"},
    {"LineFeedInTheFirstRecordsDescription",
     [](auto &w) { put(w, ETHERNET, line_feed_in_the_first_record); },
     false,
     {{ETHERNET, line_feed_in_the_first_record}},
     "ethernet.desc: record 1: the description holds a line feed",
     "would fail: record 1: the description holds a line feed"},
    {"LineFeedFarIntoALargeDatabase",
     [](auto &w) { put(w, ETHERNET, forging_far_in); },
     false,
     {{ETHERNET, forging_far_in}},
     "ethernet.desc: record 25000: the description holds a line feed",
     "would fail: record 25000: the description holds a line feed"},
    {"LargeWithAFragment",
     [](auto &w) { put(w, ETHERNET, large_old); },
     true,
     {{ETHERNET, large_text}, {ETHERNET_BACKUP, large_old}},
     "",
     "would convert 120001 records"},
    {"LineFeedInALaterPieceOfALargeDatabase",
     [](auto &w) { put(w, ETHERNET, forging_in_a_later_piece); },
     false,
     {{ETHERNET, forging_in_a_later_piece}},
     "ethernet.desc: record 70002: the description holds a line feed",
     "would fail: record 70002: the description holds a line feed"},
    {"LineFeedInTheBackupToRebuildFrom",
     [](auto &w) { put(w, ETHERNET_BACKUP, old_record("a\nb", "")); },
     false,
     {{ETHERNET_BACKUP, old_record("a\nb", "")}},
     "ethernet.desc-1.3.0: record 1: the address holds a line feed",
     "would fail: @ethernet.desc-1.3.0: record 1: the address holds a line feed"},
    {"DatabaseIsADirectory",
     [](auto &w) { mkdir((w / ETHERNET).c_str(), 0755); },
     false,
     {{ETHERNET, NOT_REGULAR}},
     "ethernet.desc: not a regular file",
     "would fail: not a regular file"},
    {"DatabaseIsASymlink",
     [](auto &w) {
         put(w, "elsewhere", old_ethernet);
         ASSERT_EQ(symlink("elsewhere", (w / ETHERNET).c_str()), 0);
     },
     false,
     {{ETHERNET, NOT_REGULAR}, {"elsewhere", old_ethernet}},
     "ethernet.desc: not a regular file",
     "would fail: not a regular file"},
    {"DatabaseIsAFifo",
     [](auto &w) { mkfifo((w / ETHERNET).c_str(), 0644); },
     false,
     {{ETHERNET, NOT_REGULAR}},
     "ethernet.desc: not a regular file",
     "would fail: not a regular file"},
    // A text under the backup name, as a revert that failed keeps it, is
    // no old file to rebuild from.
    {"TextUnderTheBackupNameIsNoOldFile",
     [](auto &w) { put(w, ETHERNET_BACKUP, ethernet_text); },
     false,
     {{ETHERNET_BACKUP, ethernet_text}},
     "ethernet.desc-1.3.0: the backup holds a text, not old records",
     "would fail: @ethernet.desc-1.3.0: the backup holds a text, not old records"},
    {"BackupToRebuildFromIsADirectory",
     [](auto &w) { mkdir((w / ETHERNET_BACKUP).c_str(), 0755); },
     false,
     {{ETHERNET_BACKUP, NOT_REGULAR}},
     "ethernet.desc-1.3.0: not a regular file",
     "would fail: @ethernet.desc-1.3.0: not a regular file"},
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
    put(work, FDDI, OLD_FDDI);

    run_result r = run();

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, expected_stdout(c.done, true));
    EXPECT_EQ(r.status, c.done ? 0 : 1);
    std::map<std::string, std::string> files = c.after;
    files[FDDI] = FDDI_TEXT;
    files[FDDI_BACKUP] = OLD_FDDI;
    EXPECT_EQ(snapshot(work.path()), files);
    EXPECT_EQ(r.err, c.error.empty() ? "" : "desc_convert: " + work / c.error + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Outcome, ::testing::ValuesIn(outcomes),
                         [](const auto &info) { return std::string(info.param.name); });

std::string with_work(std::string text, const scratch_dir &work)
{
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, work.path() + "/");
    return text;
}

// --check changes nothing, and says what the run then does: the same
// status, and for a failure the same reason.
TEST_P(Outcome, CheckTellsWhatTheRunThenDoes)
{
    const outcome_case &c = GetParam();
    c.before(work);
    put(work, FDDI, OLD_FDDI);
    // The start of FDDI's text, as a killed run leaves it: the check leaves it.
    put(work, FDDI + ".desc_convert-tmp", FDDI_TEXT.substr(0, 10));
    auto before = snapshot(work.path());

    run_options options;
    options.args = {"--check"};
    run_result check = run(options);
    EXPECT_TRUE(same_files(snapshot(work.path()), before))
        << "the check changed the work directory";
    EXPECT_EQ(check.err, "");
    std::string verdict = with_work(c.verdict, work);
    EXPECT_EQ(check.out,
              work / ETHERNET + ": " + verdict + "\n" + work / FDDI + ": would convert 1 record\n");
    EXPECT_EQ(off_the_check_form(check.out, {work / ETHERNET, work / FDDI}, CHECK_PHRASES), "");

    run_result r = run();
    EXPECT_EQ(check.status, r.status);
    const std::string failing = "would fail: ";
    if (verdict.rfind(failing, 0) == 0) {
        std::string reason = verdict.substr(failing.size());
        if (reason.rfind(work.path(), 0) != 0)
            reason = work / ETHERNET + ": " + reason;
        EXPECT_EQ(r.err, "desc_convert: " + reason + "\n");
    }
}

struct mode_case {
    mode_t mode;
    mode_t umask;
    uid_t owner;
    gid_t group;
};

void PrintTo(const mode_case &c, std::ostream *out)
{
    *out << std::oct << "mode 0" << c.mode << ", umask 0" << c.umask << std::dec << ", owner "
         << c.owner << ":" << c.group;
}

class Mode : public Run, public ::testing::WithParamInterface<mode_case> {};

// The text is the database's own: a private database stays private and its
// owner's, whatever the umask; the backup is the old file itself.
TEST_P(Mode, TextKeepsTheOldFilesModeAndOwner)
{
    const mode_case &c = GetParam();
    if (!not_root().empty() && c.owner != geteuid())
        GTEST_SKIP() << "giving a file away needs root";
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI_BACKUP, OLD_FDDI); // rebuilt from the backup: the backup's mode and owner
    for (const std::string &name : {ETHERNET, FDDI_BACKUP}) {
        ASSERT_EQ(chown((work / name).c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod((work / name).c_str(), c.mode), 0);
    }
    struct stat before;
    ASSERT_EQ(stat((work / ETHERNET).c_str(), &before), 0);

    run_options options;
    options.umask = c.umask;
    run_result r = run(options);
    ASSERT_EQ(r.status, 0) << r.err;

    for (const std::string &name : {ETHERNET, ETHERNET_BACKUP, FDDI, FDDI_BACKUP}) {
        SCOPED_TRACE(name);
        struct stat after;
        ASSERT_EQ(stat((work / name).c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_gid, c.group);
    }
    struct stat backup;
    ASSERT_EQ(stat((work / ETHERNET_BACKUP).c_str(), &backup), 0);
    EXPECT_EQ(backup.st_ino, before.st_ino);
    EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
    EXPECT_EQ(read_file(work / FDDI), FDDI_TEXT);
}

INSTANTIATE_TEST_SUITE_P(Table, Mode,
                         ::testing::Values(mode_case{0600, 022, 1000, 1001},
                                           mode_case{0600, 000, 1000, 1001},
                                           mode_case{0640, 077, 1000, 1001},
                                           mode_case{0444, 000, 0, 0}, mode_case{0644, 077, 0, 0}),
                         [](const auto &info) {
                             std::ostringstream name;
                             name << std::oct << "Mode" << info.param.mode << "Umask"
                                  << info.param.umask << std::dec << "Owner" << info.param.owner;
                             return name.str();
                         });

TEST_F(Run, EmptyDatabaseMadeFromNothingTakesTheUmask)
{
    for (mode_t mask : {mode_t(000), mode_t(027), mode_t(077)}) {
        SCOPED_TRACE(mask);
        scratch_dir fresh;
        run_options options;
        options.work_path = fresh.path();
        options.umask = mask;
        ASSERT_EQ(run(options).status, 0);
        struct stat text;
        ASSERT_EQ(stat((fresh / ETHERNET).c_str(), &text), 0);
        EXPECT_EQ(text.st_mode & 07777, 0666 & ~mask);
    }
}

// What --revert does in each situation. FDDI, converted beside every case,
// must be reverted whatever happens to the other.
const std::vector<outcome_case> reverts = {
    {"ConvertedIsReverted",
     [](auto &w) {
         put(w, ETHERNET, ethernet_text);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     true,
     {{ETHERNET, old_ethernet}},
     ""},
    {"MissingWithBackup",
     [](auto &w) { put(w, ETHERNET_BACKUP, old_ethernet); },
     true,
     {{ETHERNET, old_ethernet}},
     ""},
    {"OldWithoutBackupHasNothingToDo",
     [](auto &w) { put(w, ETHERNET, old_ethernet); },
     true,
     {{ETHERNET, old_ethernet}},
     ""},
    {"NeitherThereHasNothingToDo", [](auto &) {}, true, {}, ""},
    // Records are in the old layout whatever the backup name holds: there
    // is nothing to revert.
    {"OldLayoutBesideAForeignBackupHasNothingToDo",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_BACKUP, OLD_FDDI);
     },
     true,
     {{ETHERNET, old_ethernet}, {ETHERNET_BACKUP, OLD_FDDI}},
     ""},
    {"EditedTextIsKept",
     [](auto &w) {
         // The backup is older than the text, as after a conversion.
         put(w, ETHERNET_BACKUP, old_ethernet);
         put(w, ETHERNET, ethernet_text + "0000deadbeef:added by hand\n");
     },
     false,
     {{ETHERNET, ethernet_text + "0000deadbeef:added by hand\n"}, {ETHERNET_BACKUP, old_ethernet}},
     "ethernet.desc: the text was changed after the conversion; not reverted"},
    {"LargeConvertedIsReverted",
     [](auto &w) {
         put(w, ETHERNET, large_text);
         put(w, ETHERNET_BACKUP, large_old);
     },
     true,
     {{ETHERNET, large_old}},
     ""},
    {"LargeTextEditedNearItsEndIsKept",
     [](auto &w) {
         put(w, ETHERNET_BACKUP, large_old);
         put(w, ETHERNET, large_text_edited_near_its_end);
     },
     false,
     {{ETHERNET, large_text_edited_near_its_end}, {ETHERNET_BACKUP, large_old}},
     "ethernet.desc: the text was changed after the conversion; not reverted"},
    {"TextOfAShorterBackupIsKept",
     [](auto &w) {
         put(w, ETHERNET_BACKUP, old_ethernet.substr(0, 78));
         put(w, ETHERNET, ethernet_text);
     },
     false,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet.substr(0, 78)}},
     "ethernet.desc: the text was changed after the conversion; not reverted"},
    {"TextWithoutBackup",
     [](auto &w) { put(w, ETHERNET, ethernet_text); },
     false,
     {{ETHERNET, ethernet_text}},
     "ethernet.desc: there is no backup to go back to"},
    // An empty database holds nothing to compare: it is its backup's text
    // only where the backup converts to nothing.
    {"EmptyBesideABackupIsKept",
     [](auto &w) {
         put(w, ETHERNET_BACKUP, old_ethernet);
         put(w, ETHERNET, "");
     },
     false,
     {{ETHERNET, ""}, {ETHERNET_BACKUP, old_ethernet}},
     "ethernet.desc: the database is empty, and the backup is not; not reverted"},
    {"DamagedTextBesideItsBackupIsKept",
     [](auto &w) {
         put(w, ETHERNET, text_with_zeros);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     false,
     {{ETHERNET, text_with_zeros}, {ETHERNET_BACKUP, old_ethernet}},
     "ethernet.desc: neither text nor the old file its backup holds"},
    {"DamagedTextWithoutBackupIsKept",
     [](auto &w) { put(w, ETHERNET, text_with_a_later_nul); },
     false,
     {{ETHERNET, text_with_a_later_nul}},
     "ethernet.desc: a text with a NUL byte in it, not old records"},
    {"TextZeroedAfterACutBesideItsBackupIsKept",
     [](auto &w) {
         put(w, ETHERNET, text_zeroed_after_a_cut);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     false,
     {{ETHERNET, text_zeroed_after_a_cut}, {ETHERNET_BACKUP, old_ethernet}},
     "ethernet.desc: neither text nor the old file its backup holds"},
    {"TextWithASingleNulBesideItsBackupIsKept",
     [](auto &w) {
         put(w, ETHERNET, text_with_a_nul);
         put(w, ETHERNET_BACKUP, old_ethernet);
     },
     false,
     {{ETHERNET, text_with_a_nul}, {ETHERNET_BACKUP, old_ethernet}},
     "ethernet.desc: neither text nor the old file its backup holds"},
    // What a conversion killed at any point leaves, a revert finishes: the
    // old file's link under the temporary name beside the text in place, a
    // partial text, the backup name a second name of the database.
    {"TextInPlaceBesideTheOldFileUnderTheTemporaryName",
     [](auto &w) {
         put(w, ETHERNET, ethernet_text);
         put(w, ETHERNET_BACKUP, old_ethernet);
         ASSERT_EQ(link((w / ETHERNET_BACKUP).c_str(), (w / ETHERNET_TEMP).c_str()), 0);
     },
     true,
     {{ETHERNET, old_ethernet}},
     ""},
    {"OldBesideAPartialText",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_TEMP, partial_text);
     },
     true,
     {{ETHERNET, old_ethernet}},
     ""},
    {"OldLinkedUnderTheBackupNameBesideAPartialText",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         ASSERT_EQ(link((w / ETHERNET).c_str(), (w / ETHERNET_BACKUP).c_str()), 0);
         put(w, ETHERNET_TEMP, partial_text);
     },
     true,
     {{ETHERNET, old_ethernet}},
     ""},
    {"OldBesideAWholeCopyAndAPartialText",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_BACKUP, old_ethernet);
         put(w, ETHERNET_TEMP, partial_text);
     },
     true,
     {{ETHERNET, old_ethernet}},
     ""},
    {"OldBesideAnUnfinishedCopyAndAPartialText",
     [](auto &w) {
         put(w, ETHERNET, old_ethernet);
         put(w, ETHERNET_BACKUP, old_ethernet.substr(0, 78));
         put(w, ETHERNET_TEMP, partial_text);
     },
     true,
     {{ETHERNET, old_ethernet}},
     ""},
    {"DamagedTextUnderTheBackupNameIsNotPutBack",
     [](auto &w) { put(w, ETHERNET_BACKUP, text_with_a_later_nul); },
     false,
     {{ETHERNET_BACKUP, text_with_a_later_nul}},
     "ethernet.desc-1.3.0: the backup holds a text, not old records"},
    {"TextUnderTheBackupNameIsNotPutBack",
     [](auto &w) { put(w, ETHERNET_BACKUP, ethernet_text); },
     false,
     {{ETHERNET_BACKUP, ethernet_text}},
     "ethernet.desc-1.3.0: the backup holds a text, not old records"},
    {"OtherBytesUnderTheTemporaryNameStopTheRevert",
     [](auto &w) {
         put(w, ETHERNET, ethernet_text);
         put(w, ETHERNET_BACKUP, old_ethernet);
         put(w, ETHERNET_TEMP, "notes of somebody's\n");
     },
     false,
     {{ETHERNET, ethernet_text},
      {ETHERNET_BACKUP, old_ethernet},
      {ETHERNET_TEMP, "notes of somebody's\n"}},
     "ethernet.desc.desc_convert-tmp: " + bytes_nowhere_else},
    {"BackupIsADirectory",
     [](auto &w) {
         put(w, ETHERNET, ethernet_text);
         mkdir((w / ETHERNET_BACKUP).c_str(), 0755);
     },
     false,
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, NOT_REGULAR}},
     "ethernet.desc-1.3.0: not a regular file"},
};

class Revert : public Run, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(Revert, PutsTheOldFileBackOrKeepsBoth)
{
    const outcome_case &c = GetParam();
    c.before(work);
    put(work, FDDI, FDDI_TEXT);
    put(work, FDDI_BACKUP, OLD_FDDI);

    run_options options;
    options.args = {"--revert"};
    run_result r = run(options);

    // A revert that cannot do both databases does neither.
    EXPECT_EQ(r.out, expected_stdout(c.done, c.done, true));
    EXPECT_EQ(r.status, c.done ? 0 : 1);
    std::map<std::string, std::string> files = c.after;
    if (c.done) {
        files[FDDI] = OLD_FDDI;
    } else {
        files[FDDI] = FDDI_TEXT;
        files[FDDI_BACKUP] = OLD_FDDI;
    }
    EXPECT_EQ(snapshot(work.path()), files);
    std::string held_back =
        "desc_convert: " + work / FDDI + ": not reverted, as the other database cannot be\n";
    EXPECT_EQ(r.err, c.error.empty() ? "" : "desc_convert: " + work / c.error + "\n" + held_back);
}

// --check --revert changes nothing, and foresees the revert: the same
// status, and for a failure the revert's first reason.
TEST_P(Revert, CheckTellsWhatTheRevertThenDoes)
{
    const outcome_case &c = GetParam();
    c.before(work);
    put(work, FDDI, FDDI_TEXT);
    put(work, FDDI_BACKUP, OLD_FDDI);
    auto before = snapshot(work.path());

    run_options options;
    options.args = {"--check", "--revert"};
    run_result check = run(options);
    EXPECT_EQ(snapshot(work.path()), before) << "the check changed the work directory";
    EXPECT_EQ(check.err, "");
    std::string fddi_verdict = work / FDDI + ": would revert\n";
    if (c.error.empty())
        EXPECT_EQ(check.out.substr(check.out.size() - fddi_verdict.size()), fddi_verdict);
    else
        EXPECT_NE(check.out.find(": would fail: "), std::string::npos) << check.out;
    EXPECT_EQ(off_the_check_form(check.out, {work / ETHERNET, work / FDDI}, REVERT_CHECK_PHRASES),
              "");

    options.args = {"--revert"};
    EXPECT_EQ(run(options).status, check.status);
}

INSTANTIATE_TEST_SUITE_P(Table, Revert, ::testing::ValuesIn(reverts),
                         [](const auto &info) { return std::string(info.param.name); });

// Convert, revert, convert: the old file comes back as it was, inode and
// all, and converts again to the same text.
// A revert takes a database for text by its start, and compares it whole;
// one that turns out to hold records further on is in the old layout, not
// an edited text.
TEST_F(Run, RevertLooksAtAPresumedTextWhole)
{
    std::string records;
    for (int i = 0; i < 1000; ++i)
        records += old_record(std::string(13, 'A'), std::string(65, 'd'));
    records += old_record("00a0c914c829", "fine");
    put(work, ETHERNET, records);
    put(work, ETHERNET_BACKUP, records); // copied back by hand
    put(work, FDDI, FDDI_TEXT);
    put(work, FDDI_BACKUP, OLD_FDDI);
    run_options options;
    options.args = {"--check", "--revert"};
    run_result check = run(options);
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out,
              work / ETHERNET + ": already in the old layout\n" + work / FDDI + ": would revert\n");
    options.args = {"--revert"};
    run_result r = run(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(work / ETHERNET), records);
    EXPECT_EQ(read_file(work / FDDI), OLD_FDDI);

    std::remove((work / ETHERNET_BACKUP).c_str()); // and none at all
    r = run(options);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Run, RevertRoundTripGivesBackTheOldFile)
{
    std::string big = old_database(30000);
    put(work, ETHERNET, big);
    put(work, FDDI, OLD_FDDI);
    ASSERT_EQ(chmod((work / ETHERNET).c_str(), 0600), 0);
    struct stat original;
    ASSERT_EQ(stat((work / ETHERNET).c_str(), &original), 0);
    ASSERT_EQ(run().status, 0);
    auto converted = snapshot(work.path());

    run_options revert;
    revert.args = {"--revert"};
    run_result back = run(revert);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(same_files(snapshot(work.path()), (std::map<std::string, std::string>{
                                                      {ETHERNET, big}, {FDDI, OLD_FDDI}})));
    struct stat reverted;
    ASSERT_EQ(stat((work / ETHERNET).c_str(), &reverted), 0);
    EXPECT_EQ(reverted.st_ino, original.st_ino);
    EXPECT_EQ(reverted.st_mode & 07777, 0600u);

    ASSERT_EQ(run().status, 0);
    EXPECT_TRUE(same_files(snapshot(work.path()), converted));
}

TEST_F(Run, SecondRunChangesNothing)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, OLD_FDDI);
    ASSERT_EQ(run().status, 0);
    auto first = snapshot(work.path());

    run_result second = run();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, expected_stdout(true, true));
    EXPECT_EQ(snapshot(work.path()), first);
}

TEST_F(Run, ArgumentsAreIgnoredAndNamed)
{
    put(work, ETHERNET, old_ethernet);
    run_options options;
    options.args = {"fddi.desc", "", "upgrade", "1.2.9"};
    run_result r = run(options);
    EXPECT_EQ(r.status, 0);
    std::string named;
    for (const std::string &word : options.args)
        named += "desc_convert: ignoring '" + word + "': the work directory is " + work.path() +
                 " (from KORVEL_WORK_PATH)\n";
    EXPECT_EQ(r.err.substr(0, named.size()), named);
    EXPECT_EQ(r.out, expected_stdout(true, true));
    EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
    EXPECT_EQ(read_file(work / FDDI), "");
}

// The notice of an ignored word names the directory the run works in and
// where that came from, also where KORVEL_WORK_PATH is not what set it.
struct notice_case {
    const char *name;
    std::function<void(const scratch_dir &work, const scratch_dir &elsewhere, run_options &)>
        set_up;
    std::function<std::string(const scratch_dir &work)> directory; // as the notice names it
    std::string origin;
};

const std::vector<notice_case> notice_cases = {
    {"Variable", [](const scratch_dir &w, const scratch_dir &, run_options &o) { o.work_path = w; },
     [](const scratch_dir &w) { return w.path(); }, "from KORVEL_WORK_PATH"},
    {"VariableEmpty",
     [](const scratch_dir &w, const scratch_dir &, run_options &o) {
         o.work_path = "";
         o.cwd = w;
     },
     [](const scratch_dir &) { return std::string("the current directory"); },
     "from KORVEL_WORK_PATH"},
    {"Option",
     [](const scratch_dir &w, const scratch_dir &elsewhere, run_options &o) {
         o.work_path = elsewhere;
         o.args = {"-C", w};
     },
     [](const scratch_dir &w) { return w.path(); }, "from --directory"},
    {"DefaultUnderTheRoot",
     [](const scratch_dir &w, const scratch_dir &, run_options &o) {
         o.environment = {{"DPKG_ROOT", w}};
     },
     [](const scratch_dir &w) { return w.path() + KORVEL_WORK_PATH_DEFAULT; },
     "the built-in default under DPKG_ROOT"},
    // A check only reads, so the machine's own directory of that name, if
    // any, is not touched; only the notice is looked at.
    {"Default", [](const scratch_dir &, const scratch_dir &, run_options &) {},
     [](const scratch_dir &) { return std::string(KORVEL_WORK_PATH_DEFAULT); },
     "the built-in default"},
};

class Notice : public Run, public ::testing::WithParamInterface<notice_case> {};

TEST_P(Notice, NamesTheWorkDirectoryAndWhereItCameFrom)
{
    const notice_case &c = GetParam();
    scratch_dir elsewhere;
    run_options options;
    c.set_up(work, elsewhere, options);
    options.args.insert(options.args.end(), {"--check", "upgrade"});
    run_result r = run_desc_convert(options);
    EXPECT_EQ(first_line(r.err), "desc_convert: ignoring 'upgrade': the work directory is " +
                                     c.directory(work) + " (" + c.origin + ")");
}

INSTANTIATE_TEST_SUITE_P(Table, Notice, ::testing::ValuesIn(notice_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// To try the program on a copy, an administrator names the copy: a word
// that may name a directory is refused before anything is opened, and the
// databases of the directory the run would otherwise take stay as they are.
TEST_F(Run, AWordThatMayNameADirectoryIsRefused)
{
    scratch_dir root; // the built-in default, under DPKG_ROOT
    const std::string fallback = root.path() + KORVEL_WORK_PATH_DEFAULT;
    std::filesystem::create_directories(fallback);
    write_file(fallback + "/" + ETHERNET, old_ethernet);
    std::filesystem::create_directory(work / "copy");
    write_file(work / ("copy/" + ETHERNET), old_ethernet);
    auto before = snapshot(fallback);
    auto copy_before = snapshot(work / "copy");
    for (const std::string &word : {std::string("copy"), work / "copy", std::string("copy/"),
                                    std::string("no/such"), std::string("."), std::string("..")}) {
        SCOPED_TRACE(word);
        run_options options;
        options.work_path = std::nullopt;
        options.environment = {{"DPKG_ROOT", root}};
        options.cwd = work;
        options.args = {word};
        run_result r = run_desc_convert(options);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "desc_convert: refusing '" + word +
                             "', which may name a directory: give the work directory as "
                             "--directory=DIR\n" +
                             "Try 'desc_convert --help'.\n");
        EXPECT_EQ(snapshot(fallback), before);
        EXPECT_EQ(snapshot(work / "copy"), copy_before);
    }
}

// --directory names the work directory as given: over KORVEL_WORK_PATH,
// never under DPKG_ROOT, relative to the current directory.
TEST_F(Run, DirectoryOptionNamesTheWorkDirectory)
{
    scratch_dir decoy, root;
    put(decoy, ETHERNET, old_ethernet);
    const std::string fallback = root.path() + KORVEL_WORK_PATH_DEFAULT;
    std::filesystem::create_directories(fallback);
    write_file(fallback + "/" + ETHERNET, old_ethernet);
    const std::vector<std::vector<std::string>> forms = {
        {"-C", work.path()},
        {"--directory=" + work.path()},
        {"--directory", work.path()},
        {"--dir=" + work.path(), "--check"},
        {"-C", "."},
        {"-nC", work.path()},
    };
    for (const std::vector<std::string> &args : forms) {
        SCOPED_TRACE(args[0]);
        put(work, ETHERNET, old_ethernet);
        std::remove((work / ETHERNET_BACKUP).c_str());
        std::remove((work / FDDI).c_str());
        run_options options;
        options.work_path = decoy.path();
        options.environment = {{"DPKG_ROOT", root}};
        options.cwd = work;
        options.args = args;
        bool checking =
            std::find(args.begin(), args.end(), "--check") != args.end() || args[0] == "-nC";
        run_result r = run_desc_convert(options);
        EXPECT_EQ(r.status, 0) << r.err;
        if (checking) {
            EXPECT_EQ(first_line(r.out), (args[1] == "." ? "./" : work.path() + "/") + ETHERNET +
                                             ": would convert 3 records");
            EXPECT_EQ(read_file(work / ETHERNET), old_ethernet);
        } else {
            EXPECT_EQ(r.out, expected_stdout(true, true));
            EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
            EXPECT_EQ(read_file(work / ETHERNET_BACKUP), old_ethernet);
        }
        EXPECT_EQ(snapshot(decoy), (std::map<std::string, std::string>{{ETHERNET, old_ethernet}}));
        EXPECT_EQ(snapshot(fallback),
                  (std::map<std::string, std::string>{{ETHERNET, old_ethernet}}));
    }
}

// Options that do not convert: each leaves the work directory untouched.
struct option_case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    bool out_begins = false; // `out` is only how stdout begins
};

void PrintTo(const option_case &c, std::ostream *out)
{
    for (const std::string &arg : c.args)
        *out << arg << " ";
}

const std::string try_help = "Try 'desc_convert --help'.\n";

const std::vector<option_case> option_cases = {
    {{"--help"}, 0, "Usage: desc_convert [OPTION]...\n", "", true},
    {{"-h", "--bogus"}, 0, "Usage: desc_convert [OPTION]...\n", "", true},
    {{"--version"},
     0,
     "desc_convert " DESC_CONVERT_VERSION
     "\nCopyright (c) 2026 the desc_convert authors\nLicense: MIT",
     "",
     true},
    {{"-V"}, 0, "desc_convert " DESC_CONVERT_VERSION "\n", "", true},
    {{"--bogus"}, 2, "", "desc_convert: unknown option '--bogus'\n" + try_help},
    {{"--chekc"}, 2, "", "desc_convert: unknown option '--chekc'\n" + try_help},
    {{"--dry-runs"}, 2, "", "desc_convert: unknown option '--dry-runs'\n" + try_help},
    {{"fddi.desc", "-x"}, 2, "", "desc_convert: unknown option '-x'\n" + try_help},
    {{"-nq"}, 2, "", "desc_convert: unknown option '-q'\n" + try_help},
    {{"--check=yes"}, 2, "", "desc_convert: option '--check=yes' takes no argument\n" + try_help},
    // An option where the options have ended is refused, never ignored: a
    // dry run must not become a real one.
    {{"--", "--check"}, 2, "", "desc_convert: option '--check' after '--'\n" + try_help},
    {{"upgrade", "--", "-n"}, 2, "", "desc_convert: option '-n' after the words\n" + try_help},
    // A lone dash is a word like any other: ignored, and named.
    {{"-n", "-"},
     0,
     "",
     "desc_convert: ignoring '-': the work directory is @WORK@ (from KORVEL_WORK_PATH)\n",
     true},
    // The work directory is named once, and never empty.
    {{"-C", ""},
     2,
     "",
     "desc_convert: the directory given to --directory is empty; '.' names the current one\n" +
         try_help},
    {{"--directory="},
     2,
     "",
     "desc_convert: the directory given to --directory is empty; '.' names the current one\n" +
         try_help},
    {{"-C"}, 2, "", "desc_convert: option '-C' needs a directory\n" + try_help},
    {{"-nC"}, 2, "", "desc_convert: option '-C' needs a directory\n" + try_help},
    {{"-n", "--directory"},
     2,
     "",
     "desc_convert: option '--directory' needs a directory\n" + try_help},
    {{"-C", ".", "--directory=."},
     2,
     "",
     "desc_convert: option '--directory' given more than once\n" + try_help},
    // A word that may name a directory, as a path would: refused.
    {{"-n", "/srv/copy"},
     2,
     "",
     "desc_convert: refusing '/srv/copy', which may name a directory: give the work directory "
     "as --directory=DIR\n" +
         try_help},
};

class Option : public Run, public ::testing::WithParamInterface<option_case> {};

TEST_P(Option, AnswersAndTouchesNothing)
{
    const option_case &c = GetParam();
    put(work, ETHERNET, old_ethernet);
    run_options options;
    options.args = c.args;
    run_result r = run(options);
    EXPECT_EQ(r.status, c.status);
    std::string err = c.err;
    if (size_t at = err.find("@WORK@"); at != std::string::npos)
        err.replace(at, 6, work.path());
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(c.out_begins ? r.out.substr(0, c.out.size()) : r.out, c.out);
    EXPECT_EQ(snapshot(work.path()),
              (std::map<std::string, std::string>{{ETHERNET, old_ethernet}}));
}

// A case's name is its words, letters and digits only.
std::string option_case_name(const ::testing::TestParamInfo<option_case> &info)
{
    std::string name;
    for (const std::string &arg : info.param.args)
        for (char c : arg)
            name += std::isalnum((unsigned char)c) ? c : '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Table, Option, ::testing::ValuesIn(option_cases), option_case_name);

TEST_F(Run, HelpNamesTheOptionsTheWorkDirectoryTheFilesAndTheExitStatuses)
{
    run_options options;
    options.args = {"--help"};
    std::string help = run(options).out;
    for (const char *part :
         {"--check", "--dry-run", "--revert", "--help", "--version", "KORVEL_WORK_PATH",
          "DPKG_ROOT", "(default: " KORVEL_WORK_PATH_DEFAULT ")", "ethernet.desc-1.3.0",
          "*.desc.desc_convert-tmp", "*.desc.desc_convert-copy", "*.desc.desc_convert-gone-*",
          "desc_convert.lock", "Exit status", "Words that are not options are ignored",
          "-C, --directory=DIR", "to try the program on a copy"})
        EXPECT_NE(help.find(part), std::string::npos) << part;
    // It ends with where the messages are explained and where a bug goes.
    EXPECT_NE(help.find("the RECOVERY section of the\nmanual, 'man desc_convert'"),
              std::string::npos);
    EXPECT_NE(help.rfind("Report a bug to"), std::string::npos);
    EXPECT_GT(help.rfind("Report a bug to"), help.find("Exit status"));
}

TEST_F(Run, EmptyWorkPathMeansTheCurrentDirectory)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, OLD_FDDI);
    run_options options;
    options.work_path = "";
    options.cwd = work.path();
    EXPECT_EQ(run(options).status, 0);
    EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
    expect_fddi_converted();
}

TEST_F(Run, TrailingSlashInTheWorkPathWorks)
{
    put(work, FDDI, OLD_FDDI);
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
    EXPECT_EQ(r.err, "desc_convert: " + work / "missing" +
                         ": cannot open work directory: No such file or directory\n");
    EXPECT_TRUE(names_in(work.path()).empty());
}

// Where KORVEL_WORK_PATH is unset the run takes the build's own default,
// here under a scratch root as dpkg --root gives it, so that the machine's
// directory of that name is never touched nor in the way.
TEST_F(Run, DefaultWorkDirectoryIsTheBuildsDefault)
{
    const std::string fallback = work.path() + KORVEL_WORK_PATH_DEFAULT;
    run_options options;
    options.work_path = std::nullopt;
    options.environment = {{"DPKG_ROOT", work.path()}};
    run_result missing = run_desc_convert(options);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "desc_convert: " + fallback +
                               ": cannot open work directory: " + error_text(ENOENT) + "\n");

    std::filesystem::create_directories(fallback);
    write_file(fallback + "/" + ETHERNET, old_ethernet);
    write_file(fallback + "/" + FDDI, OLD_FDDI);
    run_result r = run_desc_convert(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(fallback),
              (std::map<std::string, std::string>{{ETHERNET, ethernet_text},
                                                  {ETHERNET_BACKUP, old_ethernet},
                                                  {FDDI, FDDI_TEXT},
                                                  {FDDI_BACKUP, OLD_FDDI}}));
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
    write_file(deep + "/" + FDDI, OLD_FDDI);
    run_options options;
    options.work_path = deep;
    run_result r = run(options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, true));
    EXPECT_EQ(r.err, "desc_convert: " + deep +
                         ": work directory path too long: " + error_text(ENAMETOOLONG) + "\n");
    EXPECT_EQ(snapshot(deep),
              (std::map<std::string, std::string>{
                  {ETHERNET, old_ethernet}, {FDDI, FDDI_TEXT}, {FDDI_BACKUP, OLD_FDDI}}));
}

TEST_F(Run, FileSizeLimitLeavesTheDatabaseAsItWas)
{
    std::string big = old_database(20000);
    put(work, ETHERNET, big);
    put(work, FDDI, OLD_FDDI);
    run_options options;
    options.file_size_limit = 64 * 1024;
    run_result r = run(options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, true));
    EXPECT_EQ(r.err, "desc_convert: " + work / "ethernet.desc.desc_convert-tmp" +
                         ": cannot write: File too large\n");
    EXPECT_EQ(snapshot(work.path()),
              (std::map<std::string, std::string>{
                  {ETHERNET, big}, {FDDI, FDDI_TEXT}, {FDDI_BACKUP, OLD_FDDI}}));
}

TEST_F(Run, StandardOutputThatCannotBeWrittenStillConvertsBoth)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, OLD_FDDI);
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
    int lock = open((work / LOCK_FILE).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    run_options options;
    options.timeout_seconds = 50; // one wait of 30 seconds for the run, not one per database
    run_result r = run(options);
    close(lock);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, false));
    EXPECT_EQ(r.err, "desc_convert: " + work.path() + ": waiting for another run to finish\n" +
                         "desc_convert: " + work.path() +
                         ": the work directory is locked by another process\n");
    EXPECT_EQ(snapshot(work.path()),
              (std::map<std::string, std::string>{{ETHERNET, old_ethernet}, {LOCK_FILE, ""}}));
}

// A run, and a check, that meet a held lock say so on a line of their own:
// the progress line waits for the lock. Let go, each does its work, and the
// run's standard output is its seven lines as ever.
TEST_F(Run, WaitForTheLockIsToldOnALineOfItsOwn)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, OLD_FDDI);
    const std::string heading = "\n****** Converting old MAC address databases to text format\n\n";
    const std::string waiting =
        "desc_convert: " + work.path() + ": waiting for another run to finish\n";
    for (bool checking : {true, false}) {
        SCOPED_TRACE(checking ? "--check" : "the run");
        // Not inherited by the run, which would then hold the lock too.
        int lock = open((work / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        scratch_dir capture;
        started_run started =
            start_desc_convert(in_work(work, checking ? std::vector<std::string>{"--check"}
                                                      : std::vector<std::string>{}),
                               capture);
        bool told = wait_until([&] { return read_file(started.err_path) == waiting; });
        std::optional<std::string> out_while_waiting = read_file(started.out_path);
        close(lock);
        run_result r = finish(started);
        ASSERT_TRUE(told) << read_file(started.err_path).value_or("");
        EXPECT_EQ(out_while_waiting, checking ? "" : heading);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, waiting);
        if (checking)
            EXPECT_EQ(r.out, work / ETHERNET + ": would convert 3 records\n" + work / FDDI +
                                 ": would convert 1 record\n");
        else
            EXPECT_EQ(r.out, expected_stdout(true, true));
    }
    EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
    expect_fddi_converted();
}

// A user who may not write the work directory is told so, on the
// directory, not as a lock that another run holds; the check says the same.
TEST_F(Run, WorkDirectoryTheUserCannotWriteIsToldAsSuch)
{
    if (!not_root().empty() || !have_program("setpriv"))
        GTEST_SKIP() << (not_root().empty() ? "setpriv is not installed" : not_root());
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, OLD_FDDI);
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    auto before = snapshot(work.path());
    const std::string told = work.path() + ": the work directory is not writable by this user";
    run_options options;
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    run_result r = run(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, false));
    EXPECT_EQ(r.err, "desc_convert: " + told + "\n");
    options.args = {"--check"};
    run_result check = run(options);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, work.path() + ": would fail: the work directory is not writable by this "
                                       "user\n");
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(snapshot(work.path()), before);
}

class Injected : public traced<Run> {
protected:
    run_result run_injecting(const std::vector<std::string> &injections,
                             const std::vector<std::string> &on = {},
                             const std::vector<std::string> &args = {})
    {
        run_options options;
        options.args = args;
        std::vector<std::string> flags;
        for (const std::string &injection : injections)
            flags.push_back("--inject=" + injection);
        for (const std::string &file : on)
            flags.insert(flags.end(), {"-P", file.empty() ? work.path() : work / file});
        options.wrapper = strace_wrapper(flags);
        return run(options);
    }
};

// A removal needs no room: where the move of a file to its aside name is
// refused for room, as XFS refuses a name it has no block for, the run
// unlinks the name it looked at just before, and each action is done.
TEST_F(Injected, RemovalWhoseMoveAsideHasNoRoomStillGoes)
{
    // FDDI is where the action leaves it, so that Ethernet's exchange is the
    // first rename, and the move of the file it leaves behind the second.
    const std::map<std::string, std::string> old = {
        {ETHERNET, old_ethernet}, {FDDI, FDDI_TEXT}, {FDDI_BACKUP, OLD_FDDI}};
    const std::map<std::string, std::string> converted = {
        {ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}, {FDDI, OLD_FDDI}};
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::map<std::string, std::string> before, after;
    } cases[] = {
        {"a conversion",
         {},
         old,
         {{ETHERNET, ethernet_text},
          {ETHERNET_BACKUP, old_ethernet},
          {FDDI, FDDI_TEXT},
          {FDDI_BACKUP, OLD_FDDI}}},
        {"a revert", {"--revert"}, converted, {{ETHERNET, old_ethernet}, {FDDI, OLD_FDDI}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(work.path());
        std::filesystem::create_directory(work.path());
        for (const auto &[name, bytes] : c.before)
            put(work, name, bytes);
        run_result r = run_injecting({"renameat2:error=ENOSPC:when=2+"}, {}, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_files(snapshot(work.path()), c.after));
    }
}

// Where hard links are refused the backup is a copy, made beside the
// database, which keeps its name and its whole old bytes all the while.
TEST_F(Injected, BackupIsACopyWhereLinksAreRefused)
{
    std::string big = old_database(100000);
    put(work, ETHERNET, big);
    put(work, FDDI, OLD_FDDI);
    ASSERT_EQ(chmod((work / ETHERNET).c_str(), 0640), 0);
    struct timespec old_times[2] = {{1000000000, 0}, {1200000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, (work / ETHERNET).c_str(), old_times, 0), 0);
    // No hard links, and no rename that refuses to replace.
    run_options options;
    options.wrapper =
        strace_wrapper({"--inject=link,linkat:error=EPERM", "--inject=renameat2:error=EINVAL",
                        "--inject=fsync:delay_enter=100000"});
    scratch_dir capture;
    options.work_path = work.path();
    started_run started = start_desc_convert(options, capture);
    std::string text = expected_text(big);
    int looks = 0, whole = 0;
    while (!has_ended(started)) {
        auto now = read_file(work / ETHERNET);
        ++looks;
        whole += now == big || now == text;
    }
    run_result r = finish(started);
    EXPECT_GT(looks, 0) << "the reader never looked while the run went on";
    EXPECT_EQ(whole, looks) << "the database was not whole at every look";

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(work / ETHERNET), text));
    EXPECT_TRUE(same_bytes(read_file(work / ETHERNET_BACKUP), big));
    EXPECT_FALSE(same_inode(work / ETHERNET, work / ETHERNET_BACKUP));
    struct stat backup;
    ASSERT_EQ(stat((work / ETHERNET_BACKUP).c_str(), &backup), 0);
    EXPECT_EQ(backup.st_mode & 07777, 0640u);
    EXPECT_EQ(backup.st_mtim.tv_sec, old_times[1].tv_sec);
    EXPECT_EQ(backup.st_mtim.tv_nsec, old_times[1].tv_nsec);
    expect_fddi_converted();
}
// A system call failing at a step that matters, with what the run must say
// and leave. FDDI is text already, so only Ethernet changes.
struct injected_case {
    const char *name;
    std::vector<std::string> injections;
    std::string error;                        // stderr after "desc_convert: <work directory>/"
    std::map<std::string, std::string> after; // the Ethernet files left
    // The files the injections count their calls on, by strace's path filter
    // ("" for the work directory); none: every call counts.
    std::vector<std::string> on = {};
};

void PrintTo(const injected_case &c, std::ostream *out)
{
    *out << c.name;
}

const std::vector<injected_case> injected_failures = {
    // The directory is flushed once before the renames and once after them.
    {"LinkedBackupIsRemovedWhenTheDirectoryCannotBeFlushed",
     {"fsync:error=EIO:when=1"},
     "ethernet.desc: cannot flush work directory: " + error_text(EIO),
     {{ETHERNET, old_ethernet}},
     {""}},
    {"TextInPlaceButNotFlushedSaysSo",
     {"fsync:error=EIO:when=2"},
     "ethernet.desc: converted, but the work directory could not be flushed to disk: " +
         error_text(EIO),
     {{ETHERNET, ethernet_text}, {ETHERNET_BACKUP, old_ethernet}},
     {""}},
    {"ModeThatCannotBeGivenFailsAsItWas",
     {"fchmod:error=EPERM"},
     "ethernet.desc: cannot give the text the old file's owner and mode: Operation not permitted",
     {{ETHERNET, old_ethernet}}},
    // The exchange fails, and the copy goes by way of the aside name.
    {"CopiedBackupIsRemovedWhenTheTextCannotReplaceTheDatabase",
     {"linkat:error=EPERM", "renameat2:error=EIO:when=1"},
     "ethernet.desc: cannot replace with the text: " + error_text(EIO),
     {{ETHERNET, old_ethernet}}},
    // The link is made in the directory; the copy is flushed before it.
    {"CopiedBackupThatCannotBeFlushedIsRemoved",
     {"linkat:error=EOPNOTSUPP", "fsync:error=EIO:when=1"},
     "ethernet.desc-1.3.0: cannot flush to disk: " + error_text(EIO),
     {{ETHERNET, old_ethernet}},
     {"", ETHERNET_BACKUP}},
};

class InjectedFailure : public Injected, public ::testing::WithParamInterface<injected_case> {};

TEST_P(InjectedFailure, SaysWhatHappenedAndLosesNothing)
{
    const injected_case &c = GetParam();
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, FDDI_TEXT);
    run_result r = run_injecting(c.injections, c.on);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, true));
    EXPECT_EQ(r.err, "desc_convert: " + work / c.error + "\n");
    std::map<std::string, std::string> files = c.after;
    files[FDDI] = FDDI_TEXT;
    EXPECT_EQ(snapshot(work.path()), files);
}

INSTANTIATE_TEST_SUITE_P(Table, InjectedFailure, ::testing::ValuesIn(injected_failures),
                         [](const auto &info) { return std::string(info.param.name); });

// Where a traced read starts in its file: pread64's last argument.
long long offset_of(const traced_call &read)
{
    size_t end = read.line.rfind(") = ");
    size_t start = read.line.rfind(", ", end);
    return std::stoll(read.line.substr(start + 2, end - start - 2));
}

// The first read of `path` that starts at or past the middle of its `size`
// bytes, in a run of `options`, as strace counts the run's reads: far into
// the file, whichever step of the run reads there.
int read_past_the_middle(const run_options &options, const std::string &path, size_t size)
{
    for (const traced_call &read : calls_on(options, "pread64", path))
        if (offset_of(read) >= (long long)(size / 2))
            return read.occurrence;
    return 0;
}

// A read of a large database that fails far into it is told once, and the
// database is left as it was.
TEST_F(Injected, LargeDatabaseThatCannotBeReadIsToldOnce)
{
    scratch_dir probe;
    for (const scratch_dir *dir : {&probe, &work})
        lay_out(*dir, {{ETHERNET, large_old}, {FDDI, OLD_FDDI}});
    // The read, found in a run with the same arguments in a directory laid
    // out alike.
    auto failing_far_in = [&](const std::vector<std::string> &args) {
        int read = read_past_the_middle(in_work(probe, args), probe / ETHERNET, large_old.size());
        EXPECT_GT(read, 0) << "no read past the middle of the database";
        return "pread64:error=EIO:when=" + std::to_string(read);
    };
    run_result check = run_injecting({failing_far_in({"--check"})}, {}, {"--check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, work / ETHERNET + ": would fail: cannot read: " + error_text(EIO) + "\n" +
                             work / FDDI + ": would convert 1 record\n");
    run_result r = run_injecting({failing_far_in({})});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "desc_convert: " + work / ETHERNET + ": cannot read: " + error_text(EIO) + "\n");
    EXPECT_TRUE(same_bytes(read_file(work / ETHERNET), large_old));
    expect_fddi_converted();
}

// Two runs meeting at the lock file: a run of the moments build stops at a
// moment of its lock, another run or the test acts there, and the stopped
// run, let go on, must go, converting, telling nothing, leaving no lock
// file. Nothing depends on how long either run takes.
class LockRace : public Run {
protected:
    void SetUp() override
    {
        put(work, ETHERNET, old_ethernet);
        put(work, FDDI, OLD_FDDI);
    }

    void expect_went(const started_run &stopped)
    {
        go_on(stopped);
        run_result r = finish(stopped);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
        expect_fddi_converted();
        EXPECT_FALSE(read_file(work / LOCK_FILE)) << "the lock file stayed";
    }

    scratch_dir capture;
};

// A run that starts just as another ends meets the old lock file at its
// exclusive create, and the holder removes it before the open that follows:
// the run creates it again, and goes.
TEST_F(LockRace, LockFileGoneBeforeItsOpenIsMadeAgain)
{
    put(work, LOCK_FILE, "");
    ASSERT_EQ(chmod((work / LOCK_FILE).c_str(), 0600), 0);
    started_run stopped = start_stopped(in_work(work), "lock-open", capture);
    ASSERT_EQ(unlink((work / LOCK_FILE).c_str()), 0);
    expect_went(stopped);
}

// A run that made the lock file may still lose it: another run opens the
// new file and takes the lock first, then removes the file at its end. The
// run stopped just before its lock then takes the lock of a file no longer
// named, sees so, and makes the file anew; it neither runs beside a third
// nor fails to remove the file.
TEST_F(LockRace, LockFileMadeButTakenFirstByAnotherIsMadeAgain)
{
    started_run stopped = start_stopped(in_work(work), "lock", capture);
    ASSERT_TRUE(read_file(work / LOCK_FILE)) << "the stopped run made no lock file";
    run_result other = run_desc_convert(in_work(work));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, expected_stdout(true, true));
    EXPECT_FALSE(read_file(work / LOCK_FILE)) << "the other run left its lock file";
    expect_went(stopped);
}

TEST_F(Injected, InterruptedCallsAreRetried)
{
    std::string big = old_database(5000);
    scratch_dir probe, other_probe;
    for (const scratch_dir *dir : {&probe, &other_probe, &work})
        lay_out(*dir, {{ETHERNET, big}, {FDDI, OLD_FDDI}});
    // The calls, found in runs in directories laid out alike: the read in
    // the middle of the file, and the first write of its text.
    int read = read_past_the_middle(in_work(probe), probe / ETHERNET, big.size());
    std::vector<traced_call> writes =
        calls_on(in_work(other_probe), "write", other_probe / ETHERNET_TEMP);
    ASSERT_GT(read, 0);
    ASSERT_FALSE(writes.empty());

    // That read interrupted three times in a row, and that write once.
    run_result r = run_injecting(
        {"pread64:error=EINTR:when=" + std::to_string(read) + ".." + std::to_string(read + 2),
         "write:error=EINTR:when=" + std::to_string(writes[0].occurrence)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(work / ETHERNET), expected_text(big)));
    EXPECT_TRUE(same_bytes(read_file(work / ETHERNET_BACKUP), big));
    expect_fddi_converted();
}

// The progress and a failure's line, each write to standard output and
// standard error interrupted once: all of it is written, and the run goes.
TEST_F(Injected, InterruptedWritesOfItsOwnWordsAreRetried)
{
    lay_out(work, {{ETHERNET, old_ethernet}, {FDDI, OLD_FDDI}});
    run_options options = in_work(work);
    options.wrapper = strace_wrapper(
        {"-e", "inject=write:error=EINTR:when=1+2", "-e", "trace=write", "-e", "signal=none"});
    run_result r = run(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_stdout(true, true));
    EXPECT_EQ(read_file(work / ETHERNET), ethernet_text);
    expect_fddi_converted();

    put(work, ETHERNET, forging_old);
    std::remove((work / ETHERNET_BACKUP).c_str());
    r = run(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, true));
    EXPECT_EQ(r.err, "desc_convert: " + work / ETHERNET +
                         ": record 2: the description holds a line feed\n");
}

} // namespace

namespace {

// A failure on the write side that --check must foresee, in the run's own
// words. `set_up` returns why the case cannot be made here, or "".
struct foreseen_case {
    const char *name;
    std::function<std::string(const scratch_dir &, run_options &)> set_up;
    std::function<void(const scratch_dir &)> tear_down;
    bool in_a_revert = true; // a revert meets it too
};

void PrintTo(const foreseen_case &c, std::ostream *out)
{
    *out << c.name;
}

std::string needs_root()
{
    return not_root();
}

// The work directory as a mount of its own, set up by `mount_options`.
std::string mount_over(const scratch_dir &work, const std::string &mount_options)
{
    if (!needs_root().empty())
        return needs_root();
    return shell("mount " + mount_options + " " + work.path()) ? "" : "cannot mount here";
}

const std::vector<foreseen_case> foreseen = {
    {"LeftoverTemporaryNameIsADirectory",
     [](const scratch_dir &w, run_options &) {
         mkdir((w / (ETHERNET + ".desc_convert-tmp")).c_str(), 0755);
         return std::string();
     },
     [](const scratch_dir &) {}, false},
    // As container volumes are mounted: a file of elsewhere over the name.
    {"BindMountedDatabase",
     [](const scratch_dir &w, run_options &) {
         if (!needs_root().empty())
             return needs_root();
         std::string elsewhere = w / ".elsewhere";
         write_file(elsewhere, read_file(w / ETHERNET).value_or(""));
         return std::string(
             shell("mount --bind " + elsewhere + " " + w / ETHERNET) ? "" : "cannot mount here");
     },
     [](const scratch_dir &w) { shell("umount " + w / ETHERNET); }},
    {"ImmutableDatabase",
     [](const scratch_dir &w, run_options &) { return set_flag("+i", w / ETHERNET); },
     [](const scratch_dir &w) { shell("chattr -i " + w / ETHERNET); }},
    {"AppendOnlyDirectory",
     [](const scratch_dir &w, run_options &) { return set_flag("+a", w.path()); },
     [](const scratch_dir &w) { shell("chattr -a " + w.path()); }},
    {"ImmutableDirectory",
     [](const scratch_dir &w, run_options &) { return set_flag("+i", w.path()); },
     [](const scratch_dir &w) { shell("chattr -i " + w.path()); }},
    {"DirectoryTheUserCannotWrite",
     [](const scratch_dir &w, run_options &options) {
         if (!needs_root().empty() || !have_program("setpriv"))
             return std::string("needs root and setpriv");
         chmod(w.path().c_str(), 0755);
         options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
         return std::string();
     },
     [](const scratch_dir &) {}},
    {"OwnerTheUserCannotGive",
     [](const scratch_dir &w, run_options &options) {
         if (!needs_root().empty() || !have_program("setpriv"))
             return std::string("needs root and setpriv");
         chmod(w.path().c_str(), 0777);
         options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
         return std::string();
     },
     [](const scratch_dir &) {}, false},
    {"ReadOnlyFileSystem",
     [](const scratch_dir &w, run_options &) { return mount_over(w, "--bind -o ro " + w.path()); },
     [](const scratch_dir &w) { shell("umount " + w.path()); }},
    // Met by the large database, not by the small one.
    {"FileSizeLimit",
     [](const scratch_dir &w, run_options &options) {
         write_file(w / ETHERNET, old_database(20000));
         options.file_size_limit = 64 * 1024;
         return std::string();
     },
     [](const scratch_dir &) {}, false},
    {"NoRoomForTheText",
     [](const scratch_dir &w, run_options &) {
         std::string big = old_database(16000);
         std::string why = mount_over(w, "-t tmpfs -o size=1400k tmpfs");
         if (why.empty()) {
             write_file(w / ETHERNET, big);
             write_file(w / FDDI, OLD_FDDI);
         }
         return why;
     },
     [](const scratch_dir &w) { shell("umount " + w.path()); }, false},
};

// The failure a run would report that the check's first line foretells:
// "<file>: would fail: [<other file>: ]<reason>".
std::string failure_foretold(const std::string &check_out, const scratch_dir &work)
{
    std::string verdict = first_line(check_out);
    const std::string would_fail = ": would fail: ";
    size_t at = verdict.find(would_fail);
    if (at == std::string::npos)
        return "no failure foretold: " + verdict;
    std::string reason = verdict.substr(at + would_fail.size());
    if (reason.rfind(work.path(), 0) != 0)
        reason = verdict.substr(0, at) + ": " + reason;
    return "desc_convert: " + reason;
}

class Foreseen : public Run, public ::testing::WithParamInterface<foreseen_case> {
protected:
    void TearDown() override { GetParam().tear_down(work); }
};

// The check says what the run then meets: the same status and the same
// reason, and it changes nothing, access times included.
TEST_P(Foreseen, CheckGivesTheRunsReason)
{
    const foreseen_case &c = GetParam();
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, OLD_FDDI);
    chmod((work / ETHERNET).c_str(), 0644);
    run_options options;
    std::string why = c.set_up(work, options);
    if (!why.empty())
        GTEST_SKIP() << why;
    auto before = snapshot(work.path());
    struct stat examined;
    ASSERT_EQ(stat((work / ETHERNET).c_str(), &examined), 0);

    options.args = {"--check"};
    run_result check = run(options);
    struct stat after_check;
    ASSERT_EQ(stat((work / ETHERNET).c_str(), &after_check), 0);
    EXPECT_TRUE(same_files(snapshot(work.path()), before))
        << "the check changed the work directory";
    EXPECT_EQ(after_check.st_atim.tv_sec, examined.st_atim.tv_sec);
    EXPECT_EQ(after_check.st_atim.tv_nsec, examined.st_atim.tv_nsec);

    options.args = {};
    run_result r = run(options);
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(r.status, 1) << r.err;
    // The first line of each: the check's verdict and the run's failure.
    EXPECT_EQ(first_line(r.err), failure_foretold(check.out, work));
    EXPECT_EQ(read_file(work / ETHERNET), before[ETHERNET]);
}

INSTANTIATE_TEST_SUITE_P(Table, Foreseen, ::testing::ValuesIn(foreseen),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<foreseen_case> foreseen_in_a_revert()
{
    std::vector<foreseen_case> cases;
    std::copy_if(foreseen.begin(), foreseen.end(), std::back_inserter(cases),
                 [](const foreseen_case &c) { return c.in_a_revert; });
    return cases;
}

using ForeseenInARevert = Foreseen;

// The same for a revert: both databases stay converted, and the check said
// why.
TEST_P(ForeseenInARevert, CheckGivesTheRevertsReason)
{
    const foreseen_case &c = GetParam();
    put(work, ETHERNET_BACKUP, old_ethernet);
    put(work, ETHERNET, ethernet_text);
    put(work, FDDI_BACKUP, OLD_FDDI);
    put(work, FDDI, FDDI_TEXT);
    run_options options;
    std::string why = c.set_up(work, options);
    if (!why.empty())
        GTEST_SKIP() << why;
    auto before = snapshot(work.path());

    options.args = {"--check", "--revert"};
    run_result check = run(options);
    EXPECT_TRUE(same_files(snapshot(work.path()), before))
        << "the check changed the work directory";
    options.args = {"--revert"};
    run_result r = run(options);

    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(first_line(r.err), failure_foretold(check.out, work));
    EXPECT_TRUE(same_files(snapshot(work.path()), before))
        << "the failed revert changed the work directory";
}

INSTANTIATE_TEST_SUITE_P(Table, ForeseenInARevert, ::testing::ValuesIn(foreseen_in_a_revert()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A dry run of the revert: one line per database, and nothing changed,
// though the revert it foretells would do neither database.
// --dry-run is the usual long name of a dry run: the check, word for word.
TEST_F(Run, DryRunIsAnotherNameForTheCheck)
{
    put(work, ETHERNET, old_ethernet);
    put(work, FDDI, FDDI_TEXT);
    auto before = snapshot(work.path());
    run_options options;
    options.args = {"--check"};
    run_result check = run(options);
    for (const char *name : {"--dry-run", "-n"}) {
        options.args = {name};
        run_result dry = run(options);
        EXPECT_EQ(dry.status, check.status) << name;
        EXPECT_EQ(dry.out, check.out) << name;
        EXPECT_EQ(dry.err, check.err) << name;
    }
    EXPECT_EQ(check.out,
              work / ETHERNET + ": would convert 3 records\n" + work / FDDI + ": already text\n");
    EXPECT_EQ(snapshot(work.path()), before);
}

TEST_F(Run, CheckRevertTellsAndChangesNothing)
{
    put(work, ETHERNET_BACKUP, old_ethernet); // older than the text, as after a conversion
    put(work, ETHERNET, ethernet_text + "0000deadbeef:added by hand\n");
    put(work, FDDI, FDDI_TEXT);
    put(work, FDDI_BACKUP, OLD_FDDI);
    auto before = snapshot(work.path());
    run_options options;
    options.args = {"--check", "--revert"};
    run_result check = run(options);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, work / ETHERNET + ": would fail: the text was changed after the " +
                             "conversion; not reverted\n" + work / FDDI + ": would revert\n");
    EXPECT_TRUE(same_files(snapshot(work.path()), before));

    put(work, ETHERNET, old_ethernet);
    std::remove((work / ETHERNET_BACKUP).c_str());
    check = run(options);
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out,
              work / ETHERNET + ": already in the old layout\n" + work / FDDI + ": would revert\n");
}

// A revert that cannot do the second database puts the first back by
// renaming, which needs no room: on a full file system, both stay converted.
TEST_F(Run, RevertHeldBackOnAFullFileSystemLeavesBothConverted)
{
    std::string why = mount_over(work, "-t tmpfs -o size=256k tmpfs");
    if (!why.empty())
        GTEST_SKIP() << why;
    put(work, ETHERNET_BACKUP, old_ethernet);
    put(work, ETHERNET, ethernet_text);
    put(work, FDDI_BACKUP, OLD_FDDI);
    put(work, FDDI, FDDI_TEXT);
    bool fixed = shell("chattr +i " + work / FDDI);
    shell("dd if=/dev/zero of=" + work / "filler" + " bs=4k");
    auto before = snapshot(work.path());
    run_result r = run(in_work(work, {"--revert"}));
    auto after = snapshot(work.path());
    if (fixed)
        shell("chattr -i " + work / FDDI);
    shell("umount " + work.path());
    if (!fixed)
        GTEST_SKIP() << "chattr +i does not work on tmpfs here";

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected_stdout(false, false, true));
    EXPECT_EQ(r.err, "desc_convert: " + work / ETHERNET +
                         ": not reverted, as the other database cannot be\n"
                         "desc_convert: " +
                         work / FDDI + ": cannot put the backup back: Operation not permitted\n");
    EXPECT_TRUE(same_files(after, before)) << "the failed revert changed the work directory";
}

} // namespace
