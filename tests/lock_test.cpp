// The work directory's lock, in process with a short wait: who may hold a
// run back, and for how long.

#include "work_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace {

class Lock : public ::testing::Test {
protected:
    work_directory open_work() { return open_work_directory(work.path().c_str()); }
    scratch_dir work;
};

TEST_F(Lock, IsTakenAndMadePrivate)
{
    work_directory directory = open_work();
    ASSERT_TRUE(directory.fd.is_open());
    EXPECT_EQ(lock_work_directory(directory, lock_kind::change, 0), lock_state::held);
    struct stat status;
    ASSERT_EQ(stat((work / LOCK_FILE).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Lock, WaitsAsLongAsAskedThenTellsItIsBusy)
{
    int held = open((work / LOCK_FILE).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    work_directory directory = open_work();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_work_directory(directory, lock_kind::change, 200), lock_state::busy);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The holder lets go: the next try takes it.
    ASSERT_EQ(close(held), 0);
    EXPECT_EQ(lock_work_directory(directory, lock_kind::change, 200), lock_state::held);
}

// A lock file others may open would let them hold the upgrade back.
TEST_F(Lock, RefusesALockFileOthersCanOpen)
{
    int file = open((work / LOCK_FILE).c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(fchmod(file, 0644), 0);
    ASSERT_EQ(close(file), 0);
    work_directory directory = open_work();
    EXPECT_EQ(lock_work_directory(directory, lock_kind::change, 0), lock_state::failed);
    EXPECT_STREQ(directory.what, "the lock file is not private to this user");
}

TEST_F(Lock, CheckGoesWithoutWhereNoRunMadeTheFile)
{
    work_directory directory = open_work();
    EXPECT_EQ(lock_work_directory(directory, lock_kind::look, 0), lock_state::held);
    EXPECT_TRUE(names_in(work.path()).empty());
    struct stat status;
    EXPECT_NE(stat((work / LOCK_FILE).c_str(), &status), 0) << "the check made the lock file";
}

} // namespace
