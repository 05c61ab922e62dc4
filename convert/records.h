#ifndef DESC_CONVERT_RECORDS_H
#define DESC_CONVERT_RECORDS_H

// The old layout, an array of 78-byte records, and the text line
// "address:description" that each record becomes.

#include <cstddef>

struct old_desc_record {
    char address[13];     // text ended by a NUL within the field
    char description[65]; // likewise
};
static_assert(sizeof(old_desc_record) == 78, "the old layout has no padding");

enum : size_t {
    OLD_RECORD_SIZE = sizeof(old_desc_record),
    // The longest line one record can give: both fields whole, ':' and '\n'.
    TEXT_LINE_MAX = sizeof(old_desc_record::address) + 1 + sizeof(old_desc_record::description) + 1,
};

/// The room records_to_text needs for `old_size` bytes of old records.
constexpr size_t text_size_max(size_t old_size)
{
    return (old_size + OLD_RECORD_SIZE - 1) / OLD_RECORD_SIZE * TEXT_LINE_MAX;
}

/// The number of records, a trailing fragment counted as one, in `old_size` bytes.
constexpr unsigned long long record_count(unsigned long long old_size)
{
    return (old_size + OLD_RECORD_SIZE - 1) / OLD_RECORD_SIZE;
}

enum class desc_field { none, address, description };

/// The first record whose text holds a line feed, which would make its one
/// line read as two.
struct line_feed_at {
    size_t record = 0; // counted from 0 within the bytes given
    desc_field field = desc_field::none;
};

/// Writes one line per record of `old` (`old_size` bytes) to `text` and
/// returns its length. Each field is taken up to its first NUL, or whole where
/// it has none; a trailing fragment reads as if padded with NUL bytes. Every
/// record is written; `found` tells the first one that holds a line feed.
size_t records_to_text(const char *old, size_t old_size, char *text, line_feed_at &found);

/// The length records_to_text would give, and the same `found`, without
/// writing the text.
size_t records_text_size(const char *old, size_t old_size, line_feed_at &found);

/// The same `found` alone: only bytes that hold a line feed somewhere are
/// read field by field.
void records_line_feed(const char *old, size_t old_size, line_feed_at &found);

#endif
