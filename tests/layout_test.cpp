// Random old files, as C programs write them: each field's text up to its
// NUL, and after it whatever the struct held (zeros, line feeds, 0xff,
// text). Each is converted and compared with a plain model of the layout,
// checked first, and reverted back to its bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Pieces of text a field may hold: hex digits, a colon, spaces, 8-bit bytes.
const std::string TEXT_BYTES = "0123456789abcdefABCDEF:-. xyz\x80\xe9\xff";

class old_file_maker {
public:
    explicit old_file_maker(uint32_t seed) : random_(seed) {}

    // Up to a dozen records, and now and then a fragment at the end.
    std::string file()
    {
        std::string bytes;
        for (int count = below(13); count > 0; --count)
            bytes += record();
        if (chance(4))
            bytes += record().substr(0, 1 + below(77));
        return bytes;
    }

private:
    // A record whose two fields were filled as a struct is: the text, its
    // NUL where it is shorter than the field, then the padding.
    std::string record()
    {
        std::string padding = padding_kind();
        return field(13, padding) + field(65, padding);
    }

    std::string field(size_t width, const std::string &padding)
    {
        // Now and then a field fills its width and holds no NUL at all.
        size_t length = chance(12) ? width : size_t(below(int(width)));
        std::string bytes;
        for (size_t i = 0; i < length; ++i)
            bytes += chance(2000) ? '\n' : TEXT_BYTES[below(int(TEXT_BYTES.size()))];
        if (length < width)
            bytes += '\0';
        while (bytes.size() < width)
            bytes += padding.empty() ? char(below(256)) : padding[bytes.size() % padding.size()];
        return bytes;
    }

    // Zeros, line feeds, 0xff, an earlier text's bytes, or noise (empty).
    std::string padding_kind()
    {
        switch (below(5)) {
        case 0:
            return std::string(1, '\0');
        case 1:
            return "\n";
        case 2:
            return "\xff";
        case 3:
            return "0800200c9a66:lab host\n";
        default:
            return "";
        }
    }

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    bool chance(int one_in) { return below(one_in) == 0; }

    std::mt19937 random_;
};

// What a run does to one file, by the layout's rules alone.
struct expected_outcome {
    bool converts = false;
    std::string verdict;        // what --check says after the path
    std::string error;          // stderr after the path, where the run fails
    std::string revert_verdict; // what --check --revert says once the run is done
    bool revert_fails = false;
};

expected_outcome expect(const std::string &old)
{
    expected_outcome e;
    const std::string not_records = "a text with a NUL byte in it, not old records";
    std::string first = old.substr(0, 78);
    model_line_feed line_feed = expected_line_feed(old);
    if (old.find('\0') == std::string::npos && !old.empty()) {
        e.verdict = "already text";
        e.revert_verdict = "would fail: there is no backup to go back to";
        e.revert_fails = true;
    } else if (first.find('\0') == std::string::npos && first.find('\n') != std::string::npos) {
        e.verdict = "would fail: " + not_records;
        e.error = not_records;
        e.revert_verdict = e.verdict;
        e.revert_fails = true;
    } else if (line_feed.record != 0) {
        e.error = "record " + std::to_string(line_feed.record) + ": the " + line_feed.field +
                  " holds a line feed";
        e.verdict = "would fail: " + e.error;
        e.revert_verdict = "already in the old layout";
    } else {
        size_t records = (old.size() + 77) / 78;
        e.converts = true;
        e.verdict =
            "would convert " + std::to_string(records) + " record" + (records == 1 ? "" : "s");
        e.revert_verdict = "would revert";
    }
    return e;
}

struct database_case {
    std::string name, old;
    expected_outcome expected;
};

std::string verdicts(const scratch_dir &work, const std::vector<database_case> &dbs, bool reverting)
{
    std::string out;
    for (const database_case &db : dbs)
        out += work / db.name + ": " +
               (reverting ? db.expected.revert_verdict : db.expected.verdict) + "\n";
    return out;
}

class RandomOldFiles : public ::testing::TestWithParam<uint32_t> {};

// Two random files at a time, one a database: the check says what the run
// does, the run converts each as the model does or refuses it for what the
// model finds, and the revert gives back every byte of what it converted.
TEST_P(RandomOldFiles, ConvertAsTheLayoutSaysAndRevertToTheirBytes)
{
    old_file_maker make(GetParam());
    int tried = 0, converted = 0, refused = 0;
    for (int round = 0; round < 200; ++round) {
        scratch_dir work;
        std::vector<database_case> dbs = {{ETHERNET, make.file(), {}}, {FDDI, make.file(), {}}};
        for (database_case &db : dbs) {
            db.expected = expect(db.old);
            write_file(work / db.name, db.old);
        }
        SCOPED_TRACE("round " + std::to_string(round));

        run_result check = run_desc_convert(in_work(work, {"--check"}));
        EXPECT_EQ(check.out, verdicts(work, dbs, false));
        run_result run = run_desc_convert(in_work(work));
        bool all = dbs[0].expected.error.empty() && dbs[1].expected.error.empty();
        EXPECT_EQ(run.status, all ? 0 : 1) << run.err;
        EXPECT_EQ(check.status, run.status);
        EXPECT_EQ(run.out,
                  expected_stdout(dbs[0].expected.error.empty(), dbs[1].expected.error.empty()));
        std::map<std::string, std::string> files;
        std::string errors;
        for (const database_case &db : dbs) {
            files[db.name] = db.expected.converts ? expected_text(db.old) : db.old;
            if (db.expected.converts)
                files[db.name + "-1.3.0"] = db.old;
            if (!db.expected.error.empty())
                errors += "desc_convert: " + work / db.name + ": " + db.expected.error + "\n";
        }
        EXPECT_TRUE(same_files(snapshot(work), files));
        EXPECT_EQ(run.err, errors);

        check = run_desc_convert(in_work(work, {"--check", "--revert"}));
        EXPECT_EQ(check.out, verdicts(work, dbs, true));
        run_result back = run_desc_convert(in_work(work, {"--revert"}));
        bool reverts = !dbs[0].expected.revert_fails && !dbs[1].expected.revert_fails;
        EXPECT_EQ(back.status, reverts ? 0 : 1) << back.err;
        EXPECT_EQ(check.status, back.status);
        if (reverts)
            files = {{ETHERNET, dbs[0].old}, {FDDI, dbs[1].old}};
        EXPECT_TRUE(same_files(snapshot(work), files));

        tried += 2;
        for (const database_case &db : dbs) {
            converted += db.expected.converts;
            refused += !db.expected.error.empty();
        }
        if (HasFailure())
            break;
    }
    std::cout << tried << " random old files: " << converted << " converted, " << refused
              << " refused (a line feed in a field's text, or a text's start)\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOldFiles, ::testing::Range(uint32_t(1), uint32_t(9)));

} // namespace
