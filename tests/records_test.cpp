/*
 * Checks the conversion of old fixed-width records, 78 bytes each with a 13-byte address before a
 * 65-byte description, into lines of the form address:description. Every test goes through one of
 * the two convert helpers, so each input also puts the counting function against the writing one.
 * One table pairs old bytes with their text, nested loops try all pairs of field lengths, and a
 * second table places line feeds and names the record and field that must be reported.
 */
#include "records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// The text of `old`; counting it without writing it must agree.
std::string convert(const std::string &old, line_feed_at &found)
{
    // The buffer has the largest size the input can need, and is then cut to the size returned.
    // Bytes counted but never written would show up as question marks in the comparison.
    std::string text(text_size_max(old.size()), '?');
    text.resize(records_to_text(old.data(), old.size(), text.data(), found));
    line_feed_at counted;
    EXPECT_EQ(records_text_size(old.data(), old.size(), counted), text.size());
    EXPECT_EQ(counted.record, found.record);
    EXPECT_EQ(counted.field, found.field);
    return text;
}

// For input that must hold no line feed in a field's text; a test that expects one calls the
// overload above and looks at found itself.
std::string convert(const std::string &old)
{
    line_feed_at found;
    std::string text = convert(old, found);
    EXPECT_EQ(found.field, desc_field::none) << "at record " << found.record;
    return text;
}

struct record_case {
    const char *name;
    std::string old;
    std::string text;
};

const std::string full_address(13, 'A');
const std::string full_description(65, 'D');

// A last record cut short still gives a whole line: in FragmentOneShort, 77 bytes follow the first
// 78, so the address takes 13 of them and the description the remaining 64.
const std::vector<record_case> records = {
    {"NoRecords", "", ""},
    {"OneRecord", old_record("0800200c9a66", "Sun workstation"), "0800200c9a66:Sun workstation\n"},
    {"ThreeInOrder",
     old_record("a1", "first") + old_record("b2", "second") + old_record("c3", "third"),
     "a1:first\nb2:second\nc3:third\n"},
    {"EmptyAddress", old_record("", "printer"), ":printer\n"},
    {"EmptyDescription", old_record("00a0c914c829", ""), "00a0c914c829:\n"},
    {"BothEmpty", std::string(78, '\0'), ":\n"},
    {"ColonInDescription", old_record("aa", "lab: rack 3"), "aa:lab: rack 3\n"},
    {"BytesAfterNulAreDropped",
     old_record(std::string("ab\0junk", 7), std::string("desc\0hidden text", 16)), "ab:desc\n"},
    {"HighBytesUnchanged", old_record("\xff\x80", "caf\xc3\xa9"), "\xff\x80:caf\xc3\xa9\n"},
    {"AddressWithoutNul", old_record(full_address, "d"), full_address + ":d\n"},
    {"DescriptionWithoutNul", old_record("a", full_description), "a:" + full_description + "\n"},
    {"NoNulAnywhere", std::string(78, 'x'),
     std::string(13, 'x') + ":" + std::string(65, 'x') + "\n"},
    {"FragmentInAddress", "abc", "abc:\n"},
    {"FragmentInDescription", full_address + "de", full_address + ":de\n"},
    {"FragmentOneShort", old_record("a", "b") + std::string(77, 'z'),
     "a:b\n" + std::string(13, 'z') + ":" + std::string(64, 'z') + "\n"},
};

// GoogleTest finds this by the type's namespace and prints the name in place of the struct's raw
// bytes.
void PrintTo(const record_case &c, std::ostream *out)
{
    *out << c.name;
}

class RecordsToText : public ::testing::TestWithParam<record_case> {};

TEST_P(RecordsToText, GivesOneLinePerRecord)
{
    EXPECT_EQ(convert(GetParam().old), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordsToText, ::testing::ValuesIn(records),
                         [](const auto &info) { return std::string(info.param.name); });

// A field without NUL must not run into the next record or past the end.
TEST(RecordsToTextBounds, NeverReadsOutsideTheRecord)
{
    std::string old = std::string(78, 'x') + old_record("next", "record");
    EXPECT_EQ(convert(old), std::string(13, 'x') + ":" + std::string(65, 'x') + "\nnext:record\n");
    // Two full fields give the longest line: 13 + 1 + 65 + 1 = 80 bytes, counting the colon and
    // the line feed.
    EXPECT_EQ(convert(old.substr(0, 78)).size(), TEXT_LINE_MAX);
}

// Every length of each field, with bytes after its NUL: the finders take
// their NULs from several loads a record, and each load's edge is a length.
TEST(RecordsToTextLengths, EveryLengthOfEachFieldEndsAtItsNul)
{
    for (size_t address = 0; address <= 13; ++address) {
        for (size_t description = 0; description <= 65; ++description) {
            SCOPED_TRACE("address " + std::to_string(address) + ", description " +
                         std::to_string(description));
            // Filler that no expected text contains: a j in the result means a field was read past
            // its NUL.
            std::string old(78, 'j');
            old.replace(0, address, address, 'a');
            // A field of full width has no room for a NUL, so its width alone ends it.
            if (address < 13)
                old[address] = '\0';
            old.replace(13, description, description, 'd');
            if (description < 65)
                old[13 + description] = '\0';
            EXPECT_EQ(convert(old),
                      std::string(address, 'a') + ":" + std::string(description, 'd') + "\n");
        }
    }
}

// A line feed in a field's text would make one record two lines; one after
// the field's NUL is not part of its text.
struct line_feed_case {
    const char *name;
    std::string old;
    size_t record; // from 0
    desc_field field;
};

// Where several fields hold a line feed, the earliest record is reported, and within a record the
// address before the description. FarIntoALongFile puts 99 full records, numbered 0 to 98, ahead
// of the one at fault.
const std::vector<line_feed_case> line_feeds = {
    {"InDescription", old_record("aa", "evil\n0800200c9a66:forged"), 0, desc_field::description},
    {"InAddress", old_record("00:00\n0c", "x"), 0, desc_field::address},
    {"AddressFirstInOneRecord", old_record("a\n", "b\n"), 0, desc_field::address},
    {"FirstOfSeveral", old_record("a", "fine") + old_record("b", "x\ny") + old_record("c\n", ""), 1,
     desc_field::description},
    {"LastByteOfAFullDescription", old_record("a", std::string(64, 'd') + "\n"), 0,
     desc_field::description},
    {"LastByteOfAFullAddress", old_record(std::string(12, 'a') + "\n", ""), 0, desc_field::address},
    {"InAFragment", old_record("a", "b") + "ad\n", 1, desc_field::address},
    {"AfterTheNulIsNoLineFeed", old_record(std::string("a\0\n", 3), std::string("b\0\n", 3)), 0,
     desc_field::none},
    {"FarIntoALongFile", std::string(78 * 99, 'x') + old_record("z", "\n"), 99,
     desc_field::description},
};

void PrintTo(const line_feed_case &c, std::ostream *out)
{
    *out << c.name;
}

class LineFeed : public ::testing::TestWithParam<line_feed_case> {};

TEST_P(LineFeed, IsFoundInTheTextOfAField)
{
    const line_feed_case &c = GetParam();
    line_feed_at found;
    std::string text = convert(c.old, found);
    EXPECT_EQ(text, expected_text(c.old)) << "every record is still written";
    EXPECT_EQ(found.field, c.field);
    // With no line feed found, the record number in the table is only a filler and is not
    // compared.
    if (c.field != desc_field::none) {
        EXPECT_EQ(found.record, c.record);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineFeed, ::testing::ValuesIn(line_feeds),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
