/*
 * Checks how a selector and a file name become a path, which of the environment or the built-in
 * defaults supplies the directory, and what happens when the result is too long. The tests set
 * environment variables, call the lookup and compare its result; the changes between calls show
 * that the environment is read at each lookup. The environment and the buffer that holds the
 * result outlive a single test, so a test sets the variables it depends on before calling.
 * DPKG_ROOT is removed again by the tests that set it, because the table of cases does not touch
 * it.
 */
#include "paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

struct lookup_case {
    const char *name;
    std::optional<std::string> work_path; // KORVEL_WORK_PATH, unset when empty
    std::optional<std::string> log_path;  // KORVEL_LOG_PATH
    int selector;
    const char *file_name;
    std::string expected;
    bool is_callers_string; // the very string passed in comes back
};

// An absent value and an empty one differ: the first removes the variable, so the default applies,
// while the second sets it to "". A failed ASSERT here returns from this helper only; the calling
// test goes on.
void set_or_unset(const char *variable, const std::optional<std::string> &value)
{
    if (value)
        ASSERT_EQ(setenv(variable, value->c_str(), 1), 0);
    else
        ASSERT_EQ(unsetenv(variable), 0);
}

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in its
// messages instead of the bytes of the struct.
void PrintTo(const lookup_case &c, std::ostream *out)
{
    *out << c.name;
}

class LocateFile : public ::testing::TestWithParam<lookup_case> {};

TEST_P(LocateFile, BuildsThePathOrReturnsTheName)
{
    const lookup_case &c = GetParam();
    set_or_unset("KORVEL_WORK_PATH", c.work_path);
    set_or_unset("KORVEL_LOG_PATH", c.log_path);
    const char *path = locate_file(c.selector, c.file_name);
    // One operand is a std::string, so this compares text; the next check has two pointers and
    // compares addresses. WorkEmpty needs both: the text is "ethernet.desc" and the pointer is the
    // one passed in.
    EXPECT_EQ(path, c.expected);
    EXPECT_EQ(path == c.file_name, c.is_callers_string);
}

const char ETHERNET[] = "ethernet.desc";

// The joining slash is added without looking at the directory's end, hence "/data//ethernet.desc".
// A selector that names no directory gives the name back, just as an empty variable does.
const std::vector<lookup_case> lookups = {
    {"WorkDefault", {}, {}, LOC_WORK, ETHERNET, KORVEL_WORK_PATH_DEFAULT "/ethernet.desc", false},
    {"WorkSet", "/data", {}, LOC_WORK, ETHERNET, "/data/ethernet.desc", false},
    {"WorkTrailingSlash", "/data/", {}, LOC_WORK, ETHERNET, "/data//ethernet.desc", false},
    {"WorkRelative", "rel/dir", {}, LOC_WORK, ETHERNET, "rel/dir/ethernet.desc", false},
    {"WorkEmpty", "", {}, LOC_WORK, ETHERNET, ETHERNET, true},
    {"LogDefault", {}, {}, LOC_LOG, "x", KORVEL_LOG_PATH_DEFAULT "/x", false},
    {"LogSet", "/data", "/var/log/k", LOC_LOG, "x", "/var/log/k/x", false},
    {"LogEmpty", {}, "", LOC_LOG, "x", "x", true},
    {"BinIgnoresEnvironment", "/data", "/data", LOC_BIN, "x", "/usr/bin/x", false},
    {"SelectorZero", "/data", {}, 0, "x", "x", true},
    {"SelectorFour", "/data", {}, 4, "x", "x", true},
    {"SelectorNegative", "/data", {}, -1, "x", "x", true},
};

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// in the suite, so a new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Cases, LocateFile, ::testing::ValuesIn(lookups),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LocateFileBuffer, EveryLookupSharesOneBuffer)
{
    ASSERT_EQ(setenv("KORVEL_WORK_PATH", "/data", 1), 0);
    const char *first = locate_file(LOC_WORK, "ethernet.desc");
    const char *second = locate_file(LOC_BIN, "fddi.desc");
    // Both are pointers, so this compares addresses. The second lookup has overwritten the first
    // result, and a caller that needs both paths must copy the first.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "/usr/bin/fddi.desc");
}

TEST(LocateFileBuffer, CutsALongPathTo1022Characters)
{
    // "/ethernet.desc" adds 14 characters: 1008 gives exactly 1022 and stays whole, 1009 gives
    // 1023 and loses one. At 2000 the cut falls inside the directory, and the file name is gone
    // entirely.
    for (size_t directory_length : {1008u, 1009u, 1010u, 2000u}) {
        SCOPED_TRACE(directory_length);
        std::string directory(directory_length, 'd');
        ASSERT_EQ(setenv("KORVEL_WORK_PATH", directory.c_str(), 1), 0);
        std::string joined = directory + "/ethernet.desc";
        EXPECT_EQ(locate_file(LOC_WORK, "ethernet.desc"), joined.substr(0, 1022));
        EXPECT_EQ(locate_in_is_cut(directory.c_str(), "ethernet.desc"), joined.size() > 1022);
    }
}

TEST(LocateFileBuffer, NothingIsCutWhereNoDirectoryApplies)
{
    // Well over the 1022 limit, yet with an empty or null directory nothing is joined, so the
    // length does not matter.
    std::string long_name(3000, 'n');
    EXPECT_FALSE(locate_in_is_cut("", long_name.c_str()));
    EXPECT_FALSE(locate_in_is_cut(nullptr, long_name.c_str()));
}

// dpkg --root runs the maintainer scripts with DPKG_ROOT set: the package's
// own default is taken under that root, a variable that is set is not, and
// the programs' directory has no variable to follow.
TEST(LocateFile, DefaultUnderDpkgRoot)
{
    const std::vector<lookup_case> cases = {
        {"WorkDefault", {}, {}, LOC_WORK, "x", "/srv/root" KORVEL_WORK_PATH_DEFAULT "/x", false},
        {"LogDefault", {}, {}, LOC_LOG, "x", "/srv/root" KORVEL_LOG_PATH_DEFAULT "/x", false},
        {"WorkSet", "/data", {}, LOC_WORK, "x", "/data/x", false},
        {"Bin", {}, {}, LOC_BIN, "x", "/usr/bin/x", false},
    };
    ASSERT_EQ(setenv("DPKG_ROOT", "/srv/root", 1), 0);
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.name);
        set_or_unset("KORVEL_WORK_PATH", c.work_path);
        set_or_unset("KORVEL_LOG_PATH", c.log_path);
        EXPECT_EQ(locate_file(c.selector, c.file_name), c.expected);
    }
    // dpkg's own root, however it is written, adds nothing; a root that
    // ends in a slash gives one slash.
    set_or_unset("KORVEL_WORK_PATH", {});
    for (const char *own_root : {"", "/", "//"}) {
        ASSERT_EQ(setenv("DPKG_ROOT", own_root, 1), 0);
        EXPECT_EQ(std::string(locate_file(LOC_WORK, "x")),
                  std::string(KORVEL_WORK_PATH_DEFAULT) + "/x")
            << "DPKG_ROOT=" << own_root;
    }
    ASSERT_EQ(setenv("DPKG_ROOT", "/srv/root/", 1), 0);
    EXPECT_EQ(std::string(locate_file(LOC_WORK, "x")), "/srv/root" KORVEL_WORK_PATH_DEFAULT "/x");
    // Left set, it would put its root before the defaults that WorkDefault and LogDefault expect.
    ASSERT_EQ(unsetenv("DPKG_ROOT"), 0);
}

// Where the directory came from, as a notice names it: the variable where
// it is set, even empty; else the default, under DPKG_ROOT where that names
// a directory. The programs' directory has no variable to follow.
TEST(OriginOf, TellsWhereTheDirectoryCameFrom)
{
    struct origin_case {
        const char *name;
        std::optional<std::string> work_path, dpkg_root;
        int selector;
        directory_origin origin;
    };
    // Emptiness counts differently for the two variables: an empty KORVEL_WORK_PATH is still the
    // origin, while an empty DPKG_ROOT is as good as none.
    const std::vector<origin_case> cases = {
        {"Set", "/data", {}, LOC_WORK, directory_origin::variable},
        {"SetEmpty", "", {}, LOC_WORK, directory_origin::variable},
        {"SetUnderARoot", "/data", "/srv/root", LOC_WORK, directory_origin::variable},
        {"Unset", {}, {}, LOC_WORK, directory_origin::built_in},
        {"UnsetEmptyRoot", {}, "", LOC_WORK, directory_origin::built_in},
        {"UnsetUnderARoot", {}, "/srv/root", LOC_WORK, directory_origin::built_in_under_root},
        {"Bin", "/data", "/srv/root", LOC_BIN, directory_origin::built_in},
    };
    for (const origin_case &c : cases) {
        SCOPED_TRACE(c.name);
        set_or_unset("KORVEL_WORK_PATH", c.work_path);
        set_or_unset("DPKG_ROOT", c.dpkg_root);
        EXPECT_EQ(origin_of(c.selector), c.origin);
    }
    EXPECT_STREQ(variable_of(LOC_WORK), "KORVEL_WORK_PATH");
    EXPECT_STREQ(variable_of(LOC_LOG), "KORVEL_LOG_PATH");
    // A caller that prints the variable's name must allow for null here.
    EXPECT_EQ(variable_of(LOC_BIN), nullptr);
    set_or_unset("KORVEL_WORK_PATH", {});
    set_or_unset("DPKG_ROOT", {});
}

} // namespace
