// The work directory's lock, in process with a short wait: who may hold a
// run back, for how long, and that it leaves nothing behind.

#include "work_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "harness.h"
#include "messages.h"

// A message shows as its text where an expectation fails.
void PrintTo(desc_message message, std::ostream *out)
{
    *out << message_text(message);
}

namespace {

class Lock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(open_work_directory(work.path().c_str(), directory, result));
    }
    bool lock(lock_kind kind, long wait_ms = 0)
    {
        result = {};
        return lock_work_directory(directory, kind, wait_ms, result);
    }
    // The first failure told, or an empty one.
    const desc_failure &failure() const { return result.failure[0]; }
    int hold_lock_file(mode_t mode = 0600)
    {
        int held = open((work / LOCK_FILE).c_str(), O_RDWR | O_CREAT, mode);
        EXPECT_GE(held, 0);
        EXPECT_EQ(flock(held, LOCK_EX), 0);
        return held;
    }
    scratch_dir work;
    work_directory directory;
    desc_result result{};
};

TEST_F(Lock, IsPrivateWhileHeldAndGoneAfter)
{
    ASSERT_TRUE(lock(lock_kind::change));
    struct stat status;
    ASSERT_EQ(stat((work / LOCK_FILE).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(unlock_work_directory(directory, result));
    EXPECT_NE(lstat((work / LOCK_FILE).c_str(), &status), 0) << "the lock file stayed";
}

TEST_F(Lock, WaitsAsLongAsAskedThenTellsItIsBusy)
{
    int held = hold_lock_file();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock(lock_kind::change, 200));
    EXPECT_EQ(failure().what, desc_message::work_locked);
    EXPECT_EQ(std::string(failure().path), work.path());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The holder lets go: the next try takes it.
    ASSERT_EQ(close(held), 0);
    EXPECT_TRUE(lock(lock_kind::change, 200));
}

// How many of this process's descriptors are open on `file`.
int descriptors_on(const struct stat &file)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat status;
        count += stat(entry.path().c_str(), &status) == 0 && status.st_dev == file.st_dev &&
                 status.st_ino == file.st_ino;
    }
    return count;
}

// The run it waited for removed the file at its end: the waiter takes a lock
// file that has the name, not the one that lost it.
TEST_F(Lock, WaiterTakesTheFileAnewWhereTheHolderRemovedIt)
{
    int held = hold_lock_file();
    int kept = dup(held); // so that its inode number is not given to the new file
    struct stat removed;
    ASSERT_EQ(fstat(held, &removed), 0);
    bool taken = false;
    std::thread waiter([&] { taken = lock(lock_kind::change, 5000); });
    // Removed only once the waiter has it open beside the holder's two.
    EXPECT_TRUE(wait_until([&] { return descriptors_on(removed) == 3; }, 5))
        << "the waiter never opened the lock file";
    ASSERT_EQ(unlink((work / LOCK_FILE).c_str()), 0);
    ASSERT_EQ(flock(held, LOCK_UN), 0);
    waiter.join();
    ASSERT_TRUE(taken) << message_text(failure().what);
    struct stat named, locked;
    ASSERT_EQ(stat((work / LOCK_FILE).c_str(), &named), 0);
    ASSERT_EQ(fstat(directory.lock.get(), &locked), 0);
    EXPECT_EQ(named.st_ino, locked.st_ino);
    EXPECT_NE(named.st_ino, removed.st_ino);
    close(held);
    close(kept);
}

// A lock file others may open would let them hold the upgrade back.
TEST_F(Lock, RefusesALockFileOthersCanOpen)
{
    close(hold_lock_file(0644));
    ASSERT_EQ(chmod((work / LOCK_FILE).c_str(), 0644), 0);
    EXPECT_FALSE(lock(lock_kind::change));
    EXPECT_EQ(failure().what, desc_message::lock_not_private);
}

// flock needs no write access: a lock file the umask made read-only serves.
TEST_F(Lock, ReadOnlyLockFileServes)
{
    close(hold_lock_file(0400));
    ASSERT_EQ(chmod((work / LOCK_FILE).c_str(), 0400), 0);
    EXPECT_TRUE(lock(lock_kind::change)) << message_text(failure().what);
}

TEST_F(Lock, CheckGoesWithoutWhereNoRunMadeTheFile)
{
    EXPECT_TRUE(lock(lock_kind::share));
    EXPECT_TRUE(unlock_work_directory(directory, result));
    struct stat status;
    EXPECT_NE(lstat((work / LOCK_FILE).c_str(), &status), 0) << "the check made the lock file";
}

// Something else at the lock file's name is named, as what it is.
TEST_F(Lock, OtherThanAFileAtItsNameIsTold)
{
    const std::string name = work / LOCK_FILE;
    const std::vector<std::pair<const char *, std::function<int()>>> others = {
        {"fifo", [&] { return mkfifo(name.c_str(), 0600); }},
        {"directory", [&] { return mkdir(name.c_str(), 0700); }},
        {"symbolic link", [&] { return symlink("elsewhere", name.c_str()); }},
    };
    for (const auto &[what, make] : others) {
        SCOPED_TRACE(what);
        std::remove(name.c_str());
        ASSERT_EQ(make(), 0);
        for (lock_kind kind : {lock_kind::change, lock_kind::share}) {
            EXPECT_FALSE(lock(kind));
            EXPECT_EQ(failure().what, desc_message::not_regular);
            EXPECT_EQ(std::string(failure().path), name);
        }
    }
}

} // namespace
