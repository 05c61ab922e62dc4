// A run's flushes at the moments that make it durable, as a trace of its
// calls shows them: every file it wrote is flushed, and every backup
// linked, before the directory flush that precedes its renames into the
// databases' names; a directory flush follows the last of them.

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string ETHERNET = "ethernet.desc", FDDI = "fddi.desc";
const std::string ETHERNET_BACKUP = ETHERNET + "-1.3.0";
const std::string old_ethernet = old_database(3000); // a few pieces
const std::string large_old = old_database(60000);   // a text written in stretches

// The file of the call's first descriptor, as strace's -y names it.
std::string file_of(const traced_call &call)
{
    size_t start = call.line.find('<'), end = call.line.find('>', start);
    return start == std::string::npos || end == std::string::npos
               ? ""
               : call.line.substr(start + 1, end - start - 1);
}

// The `n`th quoted argument of the call, from 0.
std::string quoted(const traced_call &call, int n)
{
    size_t at = 0;
    for (int i = 0;; ++i) {
        size_t start = call.line.find('"', at), end = call.line.find('"', start + 1);
        if (start == std::string::npos || end == std::string::npos)
            return "";
        if (i == n)
            return call.line.substr(start + 1, end - start - 1);
        at = end + 1;
    }
}

bool succeeded(const traced_call &call)
{
    size_t result = call.line.rfind(" = ");
    return result != std::string::npos && call.line.compare(result + 3, 2, "-1") != 0;
}

bool is_flush(const traced_call &call)
{
    return (call.name == "fsync" || call.name == "fdatasync") && succeeded(call);
}

const std::vector<std::string> TRACED = {"write",     "pwrite64", "writev",   "pwritev",  "fsync",
                                         "fdatasync", "linkat",   "renameat", "renameat2"};

// What is out of order in the calls of a run in the directory `dir`
// (resolved), each fault on a line of its own; empty where none is.
std::string order_faults(const std::vector<traced_call> &calls, const std::string &dir, bool writes)
{
    std::string faults;
    std::map<std::string, size_t> last_write, last_flush; // by file, the index in `calls`
    std::vector<size_t> links, renames, directory_flushes;
    for (size_t i = 0; i < calls.size(); ++i) {
        const traced_call &call = calls[i];
        std::string file = file_of(call);
        if (call.name.find("write") != std::string::npos && file.rfind(dir + "/", 0) == 0)
            last_write[file] = i;
        else if (is_flush(call) && file == dir)
            directory_flushes.push_back(i);
        else if (is_flush(call))
            last_flush[file] = i;
        else if (call.name == "linkat" && succeeded(call))
            links.push_back(i);
        else if (call.name.rfind("renameat", 0) == 0 && succeeded(call) &&
                 (quoted(call, 1) == ETHERNET || quoted(call, 1) == FDDI))
            renames.push_back(i);
    }
    if (renames.empty())
        return "no rename put a file under a database's name\n";
    if (writes && last_write.empty())
        faults += "no file was written in " + dir + "\n";

    // The directory flush that precedes the first rename: every file written
    // and every link made before it.
    size_t before = 0;
    bool flushed_before = false;
    for (size_t flush : directory_flushes)
        if (flush < renames.front()) {
            before = flush;
            flushed_before = true;
        }
    if (!flushed_before && (!last_write.empty() || !links.empty()))
        faults += "no directory flush before the renames: " + calls[renames.front()].line + "\n";
    for (const auto &[file, written] : last_write) {
        auto flush = last_flush.find(file);
        if (flush == last_flush.end() || flush->second < written)
            faults += file + " is not flushed after its last write\n";
        else if (flushed_before && flush->second > before)
            faults += file + " is flushed after the directory flush before the renames\n";
    }
    for (size_t link : links)
        if (flushed_before && link > before)
            faults +=
                "linked after the directory flush before the renames: " + calls[link].line + "\n";
    if (directory_flushes.empty() || directory_flushes.back() < renames.back())
        faults += "no directory flush after the last rename: " + calls[renames.back()].line + "\n";
    return faults;
}

struct durability_case {
    const char *name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args = {};
    std::vector<std::string> injections = {};
    bool writes = true; // the run must write a text or a copy
};

void PrintTo(const durability_case &c, std::ostream *out)
{
    *out << c.name;
}

const std::vector<durability_case> durability_cases = {
    {"BothConvertedWithLinkedBackups", {{ETHERNET, old_ethernet}, {FDDI, OLD_FDDI}}},
    {"LargeTextWrittenInStretches", {{ETHERNET, large_old}, {FDDI, OLD_FDDI}}},
    {"CopiedBackupWhereLinksAreRefused",
     {{ETHERNET, old_ethernet}, {FDDI, OLD_FDDI}},
     {},
     {"--inject=linkat:error=EPERM"}},
    {"PlainRenameWhereNoExchangeIsKnown",
     {{ETHERNET, old_ethernet}, {FDDI, OLD_FDDI}},
     {},
     {"--inject=renameat2:error=EINVAL"}},
    {"TextRebuiltFromTheBackup", {{ETHERNET_BACKUP, old_ethernet}, {FDDI, OLD_FDDI}}},
    // An empty database has no data to flush: the directory's flush after
    // the rename commits it.
    {"EmptyDatabasesMadeFromNothing", {}, {}, {}, false},
    {"Reverted",
     {{ETHERNET, expected_text(old_ethernet)}, {ETHERNET_BACKUP, old_ethernet}},
     {"--revert"},
     {},
     false},
    {"BackupPutBackWhereTheDatabaseIsMissing",
     {{ETHERNET_BACKUP, old_ethernet}},
     {"--revert"},
     {},
     false},
};

class Durable : public traced_table<durability_case> {};

TEST_P(Durable, FlushesBeforeAndAfterTheRenames)
{
    const durability_case &c = GetParam();
    scratch_dir work;
    lay_out(work, c.files);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(work.path().c_str(), resolved), nullptr);
    run_options options = in_work(work, c.args);
    options.wrapper = {"-y"};
    options.wrapper.insert(options.wrapper.end(), c.injections.begin(), c.injections.end());
    EXPECT_EQ(order_faults(trace_calls(options, TRACED), resolved, c.writes), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Durable, ::testing::ValuesIn(durability_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
