// Where upgrades really run: live systems and containers on overlays, btrfs,
// tmpfs without an inode limit, service users taking turns with root, closed
// descriptors, small limits. Each place converts and reverts as anywhere,
// and leaves nothing of the run behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

const std::string old_ethernet = old_database(3000);
const std::string old_fddi = old_database(40);

const std::map<std::string, std::string> OLD = {{ETHERNET, old_ethernet}, {FDDI, old_fddi}};
const std::map<std::string, std::string> CONVERTED = {
    {ETHERNET, expected_text(old_ethernet)},
    {ETHERNET_BACKUP, old_ethernet},
    {FDDI, expected_text(old_fddi)},
    {FDDI_BACKUP, old_fddi},
};

// A file system of its own for the work directory: `mount` makes it at the
// path it is given, or says why it cannot; it is unmounted at the end.
struct place_case {
    const char *name;
    std::function<std::string(const scratch_dir &base, std::string &work)> mount;
};

void PrintTo(const place_case &c, std::ostream *out)
{
    *out << c.name;
}

std::string made_directory(const scratch_dir &base, const std::string &name)
{
    std::string path = base / name;
    mkdir(path.c_str(), 0755);
    return path;
}

// The old files in the lower layer, the upper on tmpfs: a live image, or a
// container. A link or a write copies a file up, on another file system.
std::string mount_overlay(const scratch_dir &base, std::string &work)
{
    std::string lower = made_directory(base, "lower"), up = made_directory(base, "up");
    work = made_directory(base, "merged");
    lay_out(lower, OLD);
    if (!shell("mount -t tmpfs tmpfs " + up) || !shell("mkdir " + up + "/upper " + up + "/work"))
        return "cannot mount tmpfs here";
    if (!shell("mount -t overlay overlay -o lowerdir=" + lower + ",upperdir=" + up +
               "/upper,workdir=" + up + "/work " + work))
        return "cannot mount an overlay here";
    return "";
}

std::string mount_btrfs(const scratch_dir &base, std::string &work)
{
    if (!have_program("mkfs.btrfs"))
        return "mkfs.btrfs is not installed";
    std::string image = base / "btrfs.img";
    work = made_directory(base, "mnt");
    if (!shell("truncate -s 128M " + image + " && mkfs.btrfs -q " + image) ||
        !shell("mount -o loop " + image + " " + work))
        return "no loop device or btrfs here";
    lay_out(work, OLD);
    return "";
}

// A tmpfs with no inode limit counts no inodes at all.
std::string mount_tmpfs_without_inode_limit(const scratch_dir &base, std::string &work)
{
    work = made_directory(base, "mnt");
    if (!shell("mount -t tmpfs -o nr_inodes=0 tmpfs " + work))
        return "cannot mount tmpfs here";
    lay_out(work, OLD);
    return "";
}

const std::vector<place_case> places = {
    {"OverlayOverAnotherFileSystem", mount_overlay},
    {"Btrfs", mount_btrfs},
    {"TmpfsWithoutInodeLimit", mount_tmpfs_without_inode_limit},
};

class Place : public ::testing::TestWithParam<place_case> {
protected:
    void SetUp() override
    {
        if (!not_root().empty())
            GTEST_SKIP() << not_root() << " to mount";
        std::string why = GetParam().mount(base, work);
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        // Innermost first: the overlay, then what lies under it.
        for (const char *mount : {"merged", "up", "mnt"})
            shell("umount " + base / mount);
    }
    scratch_dir base;
    std::string work;
};

// The check and the run agree, there and back, and nothing else is left.
TEST_P(Place, ConvertsAndRevertsAsAnywhere)
{
    run_result check = run_desc_convert(in_work(work, {"--check"}));
    EXPECT_EQ(check.status, 0) << check.out;
    run_result r = run_desc_convert(in_work(work));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_stdout(true, true));
    EXPECT_EQ(snapshot(work), CONVERTED);

    run_result check_revert = run_desc_convert(in_work(work, {"--check", "--revert"}));
    EXPECT_EQ(check_revert.status, 0) << check_revert.out;
    run_result back = run_desc_convert(in_work(work, {"--revert"}));
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(snapshot(work), OLD);
}

INSTANTIATE_TEST_SUITE_P(Table, Place, ::testing::ValuesIn(places),
                         [](const auto &info) { return std::string(info.param.name); });

// The databases' owner, a service user, and root take turns in the owner's
// directory, in both orders: each run goes, and none leaves a lock file.
TEST(Turns, OwnerAndRootEachRunAfterTheOther)
{
    if (!not_root().empty() || !have_program("setpriv"))
        GTEST_SKIP() << (not_root().empty() ? "needs setpriv" : not_root());
    const uid_t NOBODY = 65534;
    const std::vector<std::string> as_owner = {"setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    for (bool owner_first : {true, false}) {
        SCOPED_TRACE(owner_first ? "the owner first" : "root first");
        scratch_dir base;
        std::string work = made_directory(base, "korvel");
        ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
        lay_out(work, OLD);
        for (const std::string &name : {work, work + "/" + ETHERNET, work + "/" + FDDI})
            ASSERT_EQ(chown(name.c_str(), NOBODY, NOBODY), 0);
        const std::vector<std::vector<std::string>> turns = {
            {"--check"}, {}, {"--check", "--revert"}, {"--revert"}, {}};
        for (size_t turn = 0; turn < turns.size(); ++turn) {
            bool by_owner = (turn % 2 == 0) == owner_first;
            run_options options = in_work(work, turns[turn]);
            options.umask = 0277; // a lock file that would be made read-only
            if (by_owner)
                options.wrapper = as_owner;
            run_result r = run_desc_convert(options);
            EXPECT_EQ(r.status, 0)
                << "turn " << turn << (by_owner ? " by the owner: " : " by root: ") << r.out
                << r.err;
            EXPECT_FALSE(read_file(work + "/" + LOCK_FILE)) << "turn " << turn;
        }
        EXPECT_EQ(snapshot(work), CONVERTED);
    }
}

// Whatever a run does, the work directory keeps no lock file afterwards.
struct lock_case {
    const char *name;
    std::map<std::string, std::string> before;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const lock_case &c, std::ostream *out)
{
    *out << c.name;
}

const std::vector<lock_case> lock_cases = {
    {"Conversion", OLD, {}, 0},
    {"RerunOverConvertedDatabases", CONVERTED, {}, 0},
    {"RevertWithNothingToDo", OLD, {"--revert"}, 0},
    {"Check", OLD, {"--check"}, 0},
    {"FailedRun", {{ETHERNET, old_ethernet}, {ETHERNET_BACKUP, "other bytes"}}, {}, 1},
};

class LockFile : public ::testing::TestWithParam<lock_case> {};

TEST_P(LockFile, NeverStays)
{
    const lock_case &c = GetParam();
    scratch_dir work;
    lay_out(work, c.before);
    run_result r = run_desc_convert(in_work(work, c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(read_file(work / LOCK_FILE)) << "the lock file stayed";
}

INSTANTIATE_TEST_SUITE_P(Table, LockFile, ::testing::ValuesIn(lock_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With KORVEL_WORK_PATH set to the empty string, the work directory is
// wherever the run was started: it too keeps nothing.
TEST(LockFile, NeverStaysInTheCurrentDirectory)
{
    scratch_dir work;
    lay_out(work, OLD);
    run_options options = in_work("");
    options.cwd = work;
    run_result r = run_desc_convert(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(work), CONVERTED);
}

// Started with descriptors 0, 1 and 2 closed, no file of the run takes their
// place: the progress text reaches no file, not even one linked to the lock
// file's name that a killed run left.
TEST(ClosedDescriptors, ProgressReachesNoFile)
{
    scratch_dir work;
    lay_out(work, OLD);
    write_file(work / LOCK_FILE, "");
    ASSERT_EQ(chmod((work / LOCK_FILE).c_str(), 0600), 0);
    ASSERT_EQ(link((work / LOCK_FILE).c_str(), (work / "kept").c_str()), 0);
    run_options options = in_work(work);
    options.standard_closed = true;
    run_result r = run_desc_convert(options);
    EXPECT_EQ(r.status, 0);
    std::map<std::string, std::string> files = CONVERTED;
    files["kept"] = "";
    EXPECT_EQ(snapshot(work), files);
}

// A small stack is no reason to die: large buffers live elsewhere. The
// backup copied back makes the examination compare the two files.
TEST(Limits, SmallStackIsEnough)
{
    scratch_dir work;
    lay_out(work, OLD);
    write_file(work / (ETHERNET_BACKUP), old_ethernet);
    run_options options = in_work(work);
    options.stack_limit = 200 * 1024;
    run_result r = run_desc_convert(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(work), CONVERTED);
}

// A socket where a database should be is not a regular file, and says so.
TEST(NotAFile, SocketIsNotARegularFile)
{
    scratch_dir work;
    lay_out(work, {{FDDI, old_fddi}});
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = work / ETHERNET;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    run_result r = run_desc_convert(in_work(work));
    close(sock);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "desc_convert: " + path + ": not a regular file\n");
    EXPECT_EQ(read_file(work / FDDI), expected_text(old_fddi));
}

// A --check that cannot open the work directory says so once, of the
// directory, not of each database.
TEST(CheckOfAMissingDirectory, NamesTheDirectoryOnce)
{
    scratch_dir base;
    run_result r = run_desc_convert(in_work(base / "missing", {"--check"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, base / "missing" +
                         ": would fail: cannot open work directory: No such file or directory\n");
    EXPECT_EQ(off_the_check_form(r.out, {base / "missing"}, CHECK_PHRASES), "");
}

class Refused : public traced_test {};

// A file system that refuses to change owners (fchown) is no obstacle where
// the text already has the old file's owner.
TEST_F(Refused, OwnerThatNeedsNoChange)
{
    scratch_dir work;
    lay_out(work, OLD);
    run_options options = in_work(work);
    options.wrapper = strace_wrapper({"--inject=fchown:error=EPERM"});
    run_result r = run_desc_convert(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(work), CONVERTED);
}

// Where the room runs out, the check says what the run then does, in the
// run's words: on ext4 for a user, and for root beside the reserve ext4
// keeps back even from it; on XFS, whose creations and writes reserve blocks
// by its geometry; on btrfs, which keeps a small text in its metadata. The
// room left beside the databases is set to each level, in blocks beyond
// their texts' or, for small ones, counted from nothing; at each level the
// check and the run must agree, and the levels must reach both sides.
struct room_case {
    const char *name;
    const char *fs;
    bool by_owner;           // the databases' owner, not root, runs it
    size_t ethernet, fddi;   // old records of each; none: the FDDI database is text
    bool beyond_texts;       // the levels count beyond the texts' blocks
    std::vector<int> levels; // blocks left, as asked
};

void PrintTo(const room_case &c, std::ostream *out)
{
    *out << c.name;
}

// The levels from `first` to `last`, each.
std::vector<int> each(int first, int last, std::vector<int> more = {})
{
    std::vector<int> levels;
    for (int level = first; level <= last; ++level)
        levels.push_back(level);
    levels.insert(levels.end(), more.begin(), more.end());
    return levels;
}

// On a 320 MiB XFS with 4 KiB blocks, a creation reserves 47 blocks (61 with
// large extent counts), and the second database's creation comes after the
// first text's 375 blocks; two small texts convert from 48 blocks, two large
// ones from 5 blocks beyond their texts' 498.
const std::vector<room_case> room_cases = {
    {"Ext4ForItsOwner", "ext4", true, 30000, 0, true, {-2, -1, 0, 1, 2, 8}},
    {"Ext4ForRootBesideTheReserve", "ext4", false, 30000, 0, true, {-2, -1, 0, 1, 2, 8}},
    {"Xfs", "xfs", false, 30000, 0, true, {0, 2, 4, 5, 6, 8, 32}},
    {"Ext4TwoSmallForItsOwner", "ext4", true, 10, 10, false, each(0, 4)},
    {"Ext4TwoSmallForRoot", "ext4", false, 10, 10, false, each(0, 4)},
    {"XfsTwoSmall", "xfs", false, 10, 10, false, each(40, 64)},
    {"XfsTwoLarge", "xfs", false, 30000, 10000, true, each(-80, -72, each(2, 8))},
    {"Btrfs", "btrfs", false, 30000, 0, true, each(-2, 2)},
    {"BtrfsTwoSmall", "btrfs", false, 10, 10, false, each(0, 3)},
    {"BtrfsTwoLarge", "btrfs", false, 30000, 10000, true, each(-3, 3)},
};

// The failures a run told, each as its file and reason.
std::set<std::pair<std::string, std::string>> told_failures(const std::string &err)
{
    const std::string prefix = "desc_convert: ";
    std::set<std::pair<std::string, std::string>> told;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(": ", prefix.size());
        if (line.compare(0, prefix.size(), prefix) == 0 && colon != std::string::npos)
            told.insert(
                {line.substr(prefix.size(), colon - prefix.size()), line.substr(colon + 2)});
    }
    return told;
}

// The failures a check foresaw, the same way: the file a line names after
// "would fail: ", or where it names none, the line's own.
std::set<std::pair<std::string, std::string>> foreseen_failures(const std::string &out)
{
    const std::string would_fail = ": would fail: ";
    std::set<std::pair<std::string, std::string>> foreseen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(would_fail);
        if (at == std::string::npos)
            continue;
        std::string rest = line.substr(at + would_fail.size());
        size_t colon = rest.find(": ");
        if (rest.compare(0, 1, "/") == 0 && colon != std::string::npos)
            foreseen.insert({rest.substr(0, colon), rest.substr(colon + 2)});
        else
            foreseen.insert({line.substr(0, at), rest});
    }
    return foreseen;
}

class RoomAtTheEdge : public ::testing::TestWithParam<room_case> {
protected:
    void SetUp() override
    {
        const room_case &c = GetParam();
        if (!not_root().empty())
            GTEST_SKIP() << not_root() << " to mount";
        std::string mkfs = std::string("mkfs.") + c.fs;
        if (!have_program(mkfs) || !have_program("fallocate") || !have_program("setpriv"))
            GTEST_SKIP() << mkfs << ", fallocate or setpriv is not installed";
        image = base / "room.img";
        mounted = made_directory(base, "mnt");
        ASSERT_EQ(chmod(base.path().c_str(), 0755), 0); // for the owner to reach
        std::string quiet_force = std::string(c.fs) == "ext4" ? " -q -F " : " -q -f ";
        if (!shell("truncate -s 320M " + image + " && " + mkfs + quiet_force + image) ||
            !shell("mount -o loop " + image + " " + mounted))
            GTEST_SKIP() << "no loop device or " << c.fs << " here";
    }
    void TearDown() override { shell("umount " + mounted); }

    // What root may take beyond what a user may on ext4: all but the last
    // reserve, which sysfs tells.
    bool root_available(unsigned long long &blocks)
    {
        struct stat where;
        std::string device;
        if (stat(mounted.c_str(), &where) != 0)
            return false;
        std::string link = "/sys/dev/block/" + std::to_string(major(where.st_dev)) + ":" +
                           std::to_string(minor(where.st_dev));
        device = std::filesystem::read_symlink(link).filename();
        std::optional<std::string> last =
            read_file("/sys/fs/ext4/" + device + "/reserved_clusters");
        struct statvfs room;
        if (!last || statvfs(mounted.c_str(), &room) != 0)
            return false;
        blocks = room.f_bfree - std::stoull(*last);
        return true;
    }

    unsigned long long available(bool by_owner)
    {
        struct statvfs room;
        EXPECT_EQ(statvfs(mounted.c_str(), &room), 0);
        unsigned long long blocks = room.f_bavail;
        if (!by_owner && std::string(GetParam().fs) == "ext4") {
            EXPECT_TRUE(root_available(blocks)) << "sysfs does not tell ext4's last reserve";
        }
        return blocks;
    }

    scratch_dir base;
    std::string image, mounted;
};

TEST_P(RoomAtTheEdge, CheckSaysWhatTheRunDoes)
{
    const room_case &c = GetParam();
    const std::string ethernet = old_database(c.ethernet);
    const std::string fddi = c.fddi != 0 ? old_database(c.fddi) : expected_text(old_fddi);
    std::string work = mounted + "/korvel", filler = mounted + "/filler";
    struct statvfs room;
    ASSERT_EQ(statvfs(mounted.c_str(), &room), 0);
    auto blocks_of = [&](const std::string &bytes) {
        return (long long)((bytes.size() + room.f_frsize - 1) / room.f_frsize);
    };
    long long text_blocks = blocks_of(expected_text(ethernet));
    if (c.fddi != 0)
        text_blocks += blocks_of(expected_text(fddi));
    const long long base = c.beyond_texts ? text_blocks : 0;
    std::set<int> statuses;
    for (int asked : c.levels) {
        shell("rm -rf " + work + " " + filler + "* && sync");
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        lay_out(work, {{ETHERNET, ethernet}, {FDDI, fddi}});
        if (c.by_owner) {
            ASSERT_TRUE(shell("chown -R 65534:65534 " + work));
        }
        sync();
        // A filler that takes the room down to the level; where its own map
        // took more than was left, the next one takes what remains.
        for (int part = 0; part < 8 && (long long)available(c.by_owner) > base + asked; ++part)
            shell("fallocate -l " +
                  std::to_string(((long long)available(c.by_owner) - base - asked) *
                                 (long long)room.f_frsize) +
                  " " + filler + std::to_string(part) + "; sync");
        ASSERT_LE((long long)available(c.by_owner), base + asked) << "the room cannot be filled";
        long long left = (long long)available(c.by_owner) - base;
        SCOPED_TRACE(std::to_string(left) + " blocks left" +
                     (c.beyond_texts ? " beyond the texts'" : ""));
        run_options options = in_work(work, {"--check"});
        if (c.by_owner)
            options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        run_result check = run_desc_convert(options);
        options.args = {};
        run_result r = run_desc_convert(options);
        EXPECT_EQ(check.status, r.status) << check.out << r.err;
        EXPECT_EQ(foreseen_failures(check.out), told_failures(r.err))
            << "the check's reasons are not the run's: " << check.out << r.err;
        statuses.insert(r.status);
    }
    EXPECT_EQ(statuses, (std::set<int>{0, 1})) << "the levels do not reach both sides";
}

INSTANTIATE_TEST_SUITE_P(Table, RoomAtTheEdge, ::testing::ValuesIn(room_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// On btrfs the metadata may run out while the data has room: as it grows
// back, the run fails at the lock file's creation, then at the exchange
// that puts each text in place, then converts, and the check says each.
class MetadataAtTheEdge : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!not_root().empty())
            GTEST_SKIP() << not_root() << " to mount";
        if (!have_program("mkfs.btrfs"))
            GTEST_SKIP() << "mkfs.btrfs is not installed";
        std::string image = base / "btrfs.img";
        mounted = made_directory(base, "mnt");
        if (!shell("truncate -s 128M " + image + " && mkfs.btrfs -q -f " + image) ||
            !shell("mount -o loop " + image + " " + mounted))
            GTEST_SKIP() << "no loop device or btrfs here";
    }
    void TearDown() override { shell("umount " + mounted); }

    // Takes the metadata with large attributes, four to a file, until no
    // more fit; returns the count of files.
    int take_the_metadata()
    {
        const std::string value(15000, 'v');
        for (int files = 0;; ++files) {
            std::string name = mounted + "/taken" + std::to_string(files);
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return files;
            close(fd);
            for (int i = 0; i < 4; ++i)
                if (setxattr(name.c_str(), ("user." + std::to_string(i)).c_str(), value.data(),
                             value.size(), 0) != 0)
                    return files + 1;
        }
    }

    scratch_dir base;
    std::string mounted;
};

TEST_F(MetadataAtTheEdge, CheckSaysWhatTheRunDoes)
{
    std::string work = made_directory(base, "mnt/korvel");
    lay_out(work, {{ETHERNET, old_database(10)}, {FDDI, old_database(10)}});
    int files = take_the_metadata();
    std::set<std::string> outcomes;
    for (int freed = 0; freed < files; ++freed) {
        sync();
        SCOPED_TRACE(std::to_string(freed) + " files of attributes removed");
        run_result check = run_desc_convert(in_work(work, {"--check"}));
        run_result r = run_desc_convert(in_work(work));
        EXPECT_EQ(check.status, r.status) << check.out << r.err;
        EXPECT_EQ(foreseen_failures(check.out), told_failures(r.err))
            << "the check's reasons are not the run's: " << check.out << r.err;
        for (const char *where : {"cannot lock work directory", "cannot replace with the text"})
            if (r.err.find(where) != std::string::npos)
                outcomes.insert(where);
        if (r.status == 0) {
            outcomes.insert("converted");
            break;
        }
        ASSERT_EQ(unlink((mounted + "/taken" + std::to_string(freed)).c_str()), 0);
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"cannot lock work directory",
                                               "cannot replace with the text", "converted"}));
}

// The check counts the room of both texts together, as the run takes it:
// each fits alone, both do not.
TEST(Room, BothTextsTogether)
{
    if (!not_root().empty())
        GTEST_SKIP() << not_root() << " to mount";
    scratch_dir base;
    std::string work = made_directory(base, "mnt");
    std::string big = old_database(12000);
    // Room for both old files, and one and a half texts.
    size_t size = 2 * big.size() + expected_text(big).size() * 3 / 2;
    if (!shell("mount -t tmpfs -o size=" + std::to_string(size / 1024 + 4) + "k tmpfs " + work))
        GTEST_SKIP() << "cannot mount tmpfs here";
    lay_out(work, {{ETHERNET, big}, {FDDI, big}});
    run_result check = run_desc_convert(in_work(work, {"--check"}));
    run_result r = run_desc_convert(in_work(work));
    auto files = snapshot(work);
    shell("umount " + work);

    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(check.out, work + "/" + ETHERNET + ": would convert 12000 records\n" + work + "/" +
                             FDDI + ": would fail: " + work + "/" + FDDI +
                             ".desc_convert-tmp: cannot write: No space left on device\n");
    EXPECT_EQ(r.err, "desc_convert: " + work + "/" + FDDI +
                         ".desc_convert-tmp: cannot write: No space left on device\n");
    EXPECT_EQ(files[FDDI], big);
}

} // namespace
