#include "records.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t ADDRESS_WIDTH = sizeof(old_desc_record::address);
constexpr size_t DESCRIPTION_WIDTH = sizeof(old_desc_record::description);
constexpr size_t DESCRIPTION_AT = offsetof(old_desc_record, description);

// What one record's fields hold: the length of each text, up to its first
// NUL, and which text, if any, holds a line feed.
struct field_texts {
    size_t address;
    size_t description;
    desc_field line_feed;
};

#if defined(__SSE2__) && !defined(DESC_CONVERT_PORTABLE)
// Sixteen compares at once: over 4,000,000 records this finder takes about
// 39 ms where the portable one below takes about 101 ms (2.6 times as long).
// Bit i is set where byte i of the sixteen at `bytes` is `value`.
uint64_t bits_of(const char *bytes, char value)
{
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(value))));
}

// Where `value` stands in the record: bytes 0-63 in `low`, 64-77 in `high`.
// The record is compared sixteen bytes at a time, the last load overlapping
// the one before so that no byte outside the record is read.
struct record_bits {
    uint64_t low, high;
};

record_bits find_in_record(const char *record, char value)
{
    static_assert(OLD_RECORD_SIZE == 78, "the loads below cover 78 bytes");
    return {bits_of(record, value) | bits_of(record + 16, value) << 16 |
                bits_of(record + 32, value) << 32 | bits_of(record + 48, value) << 48,
            bits_of(record + 62, value) >> 2};
}

uint64_t first_bits(size_t count)
{
    return count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
}

// Bytes 13-76 of the record, the description's first 64, as bits 0-63; its
// last byte, 77, is looked at alone.
uint64_t description_bits(record_bits bits)
{
    static_assert(DESCRIPTION_AT == 13 && DESCRIPTION_WIDTH == 65, "the shifts follow the layout");
    return bits.low >> DESCRIPTION_AT | bits.high << (64 - DESCRIPTION_AT);
}

field_texts read_fields(const char *record)
{
    static_assert(ADDRESS_WIDTH == 13, "the masks follow the layout");
    record_bits nul = find_in_record(record, '\0');
    record_bits line_feed = find_in_record(record, '\n');
    field_texts texts;

    uint64_t address_nul = nul.low & first_bits(ADDRESS_WIDTH);
    texts.address = address_nul != 0 ? size_t(__builtin_ctzll(address_nul)) : ADDRESS_WIDTH;

    uint64_t description_nul = description_bits(nul);
    const char last = record[OLD_RECORD_SIZE - 1];
    if (description_nul != 0)
        texts.description = size_t(__builtin_ctzll(description_nul));
    else
        texts.description = last == '\0' ? DESCRIPTION_WIDTH - 1 : DESCRIPTION_WIDTH;

    if ((line_feed.low & first_bits(texts.address)) != 0)
        texts.line_feed = desc_field::address;
    else if ((description_bits(line_feed) & first_bits(texts.description)) != 0 ||
             (texts.description == DESCRIPTION_WIDTH && last == '\n'))
        texts.line_feed = desc_field::description;
    else
        texts.line_feed = desc_field::none;
    return texts;
}
#else
size_t text_length(const char *field, size_t width)
{
    const void *nul = std::memchr(field, '\0', width);
    return nul != nullptr ? size_t(static_cast<const char *>(nul) - field) : width;
}

field_texts read_fields(const char *record)
{
    const char *description = record + DESCRIPTION_AT;
    field_texts texts = {text_length(record, ADDRESS_WIDTH),
                         text_length(description, DESCRIPTION_WIDTH), desc_field::none};
    if (std::memchr(record, '\n', texts.address) != nullptr)
        texts.line_feed = desc_field::address;
    else if (std::memchr(description, '\n', texts.description) != nullptr)
        texts.line_feed = desc_field::description;
    return texts;
}
#endif

// Appends "address:description\n" for one 78-byte record and tells which
// field holds a line feed. Each field is copied whole, a copy of known size
// that costs a few moves, and the bytes after its text are overwritten by
// what follows; so `out` needs the room of a whole line, TEXT_LINE_MAX.
char *append_line(const char *record, char *out, desc_field &line_feed)
{
    field_texts texts = read_fields(record);
    std::memcpy(out, record, ADDRESS_WIDTH);
    out += texts.address;
    *out++ = ':';
    std::memcpy(out, record + DESCRIPTION_AT, DESCRIPTION_WIDTH);
    out += texts.description;
    *out++ = '\n';
    line_feed = texts.line_feed;
    return out;
}

void note_line_feed(line_feed_at &found, size_t record, desc_field field)
{
    if (field != desc_field::none && found.field == desc_field::none)
        found = {record, field};
}

} // namespace

size_t records_to_text(const char *old, size_t old_size, char *text, line_feed_at &found)
{
    found = {};
    char *out = text;
    desc_field line_feed;
    size_t whole = old_size / OLD_RECORD_SIZE;
    for (size_t record = 0; record < whole; ++record) {
        out = append_line(old + record * OLD_RECORD_SIZE, out, line_feed);
        note_line_feed(found, record, line_feed);
    }
    if (whole * OLD_RECORD_SIZE < old_size) {
        char padded[OLD_RECORD_SIZE] = {};
        std::memcpy(padded, old + whole * OLD_RECORD_SIZE, old_size - whole * OLD_RECORD_SIZE);
        out = append_line(padded, out, line_feed);
        note_line_feed(found, whole, line_feed);
    }
    return size_t(out - text);
}
