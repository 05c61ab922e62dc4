#include "records.h"

#include <cstdint>
#include <cstring>

// The SSE2 finder of the fields' ends where the processor has it, as every
// x86-64 does; else, or where a build asks for it, the portable one.
#if defined(__SSE2__) && !defined(DESC_CONVERT_FINDER_PORTABLE)
#define DESC_CONVERT_FINDS_WITH_SSE2 1
#include <emmintrin.h>
#endif

namespace {

constexpr size_t ADDRESS_WIDTH = sizeof(old_desc_record::address);
constexpr size_t DESCRIPTION_WIDTH = sizeof(old_desc_record::description);
constexpr size_t DESCRIPTION_AT = offsetof(old_desc_record, description);
static_assert(ADDRESS_WIDTH == 13 && DESCRIPTION_AT == 13 && DESCRIPTION_WIDTH == 65,
              "the finders' loads follow the layout");
// One move of the address takes the description's first bytes with it.
constexpr size_t ADDRESS_MOVE = 16;

// The length of each field's text: up to its first NUL, or the whole field.
struct field_texts {
    size_t address;
    size_t description;
};

#if DESC_CONVERT_FINDS_WITH_SSE2
// Sixteen compares at once: over a record, five loads and their NUL masks.
// The address's load reaches into the description; the description's first
// 64 bytes take four loads and its last byte is looked at alone, so that no
// byte outside the record is read.
struct sse2_finder {
    static uint64_t nuls(const char *bytes)
    {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
        return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
    }

    // The length of the description, from the NULs of its first 64 bytes
    // (bit i for byte i) and whether its last byte is one.
    static size_t description_length(uint64_t nul, bool last_is_nul)
    {
        return nul != 0 ? size_t(__builtin_ctzll(nul)) : DESCRIPTION_WIDTH - last_is_nul;
    }

    static field_texts read(const char *record)
    {
        const char *description = record + DESCRIPTION_AT;
        uint64_t address_nul = nuls(record) | uint64_t(1) << ADDRESS_WIDTH;
        uint64_t description_nul = nuls(description) | nuls(description + 16) << 16 |
                                   nuls(description + 32) << 32 | nuls(description + 48) << 48;
        return {size_t(__builtin_ctzll(address_nul)),
                description_length(description_nul, description[DESCRIPTION_WIDTH - 1] == '\0')};
    }
};
#endif

#if !DESC_CONVERT_FINDS_WITH_SSE2
// The portable finder, for any processor.
struct portable_finder {
    static size_t text_length(const char *field, size_t width)
    {
        const void *nul = std::memchr(field, '\0', width);
        return nul != nullptr ? size_t(static_cast<const char *>(nul) - field) : width;
    }

    static field_texts read(const char *record)
    {
        return {text_length(record, ADDRESS_WIDTH),
                text_length(record + DESCRIPTION_AT, DESCRIPTION_WIDTH)};
    }
};
#endif

#if DESC_CONVERT_FINDS_WITH_SSE2
using finder = sse2_finder;
#else
using finder = portable_finder;
#endif

// Which text of the record, if any, holds a line feed.
desc_field line_feed_in(const char *record, field_texts texts)
{
    if (std::memchr(record, '\n', texts.address) != nullptr)
        return desc_field::address;
    if (std::memchr(record + DESCRIPTION_AT, '\n', texts.description) != nullptr)
        return desc_field::description;
    return desc_field::none;
}

// Appends "address:description\n" for each of `count` records, the first
// numbered `first`, or where `writes` is false only counts its bytes. The
// fields are copied in moves of sixteen bytes, few and of known size: the
// address's 13 bytes with the description's first 3, the description's
// first 64, and its last only where its text takes it; the bytes after a
// text are overwritten by what follows, so `out` needs the room of a whole
// line, TEXT_LINE_MAX, per record. Line feeds are looked for only where the
// block holds one, which is seldom. Inlined, with the finder, so that the
// finder's loads are made in the loop itself.
template <bool writes, bool line_feeds>
__attribute__((always_inline)) inline size_t
append_lines(const char *old, size_t count, size_t first, char *out, line_feed_at &found)
{
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        const char *record = old + i * OLD_RECORD_SIZE;
        field_texts texts = finder::read(record);
        if (line_feeds && found.field == desc_field::none) {
            desc_field field = line_feed_in(record, texts);
            if (field != desc_field::none)
                found = {first + i, field};
        }
        if (writes) {
            char *line = out + length;
            std::memcpy(line, record, ADDRESS_MOVE);
            line[texts.address] = ':';
            char *description = line + texts.address + 1;
            std::memcpy(description, record + DESCRIPTION_AT, DESCRIPTION_WIDTH - 1);
            if (texts.description == DESCRIPTION_WIDTH)
                description[DESCRIPTION_WIDTH - 1] = record[OLD_RECORD_SIZE - 1];
            description[texts.description] = '\n';
        }
        length += texts.address + texts.description + 2;
    }
    return length;
}

template <bool writes>
__attribute__((always_inline)) inline size_t append_lines(const char *old, size_t count,
                                                          size_t first, bool line_feeds, char *out,
                                                          line_feed_at &found)
{
    return line_feeds ? append_lines<writes, true>(old, count, first, out, found)
                      : append_lines<writes, false>(old, count, first, out, found);
}

// The records of a block, a trailing fragment read as if padded with NULs.
// One sweep over the block tells whether a line feed may stand in a record.
template <bool writes>
__attribute__((always_inline)) inline size_t convert_block(const char *old, size_t old_size,
                                                           char *text, line_feed_at &found)
{
    found = {};
    bool line_feeds = std::memchr(old, '\n', old_size) != nullptr;
    size_t whole = old_size / OLD_RECORD_SIZE;
    size_t length = append_lines<writes>(old, whole, 0, line_feeds, text, found);
    if (whole * OLD_RECORD_SIZE < old_size) {
        char padded[OLD_RECORD_SIZE] = {};
        std::memcpy(padded, old + whole * OLD_RECORD_SIZE, old_size - whole * OLD_RECORD_SIZE);
        char *rest = writes ? text + length : nullptr; // a count has no text to point into
        length += append_lines<writes>(padded, 1, whole, line_feeds, rest, found);
    }
    return length;
}

} // namespace

size_t records_to_text(const char *old, size_t old_size, char *text, line_feed_at &found)
{
    return convert_block<true>(old, old_size, text, found);
}

size_t records_text_size(const char *old, size_t old_size, line_feed_at &found)
{
    return convert_block<false>(old, old_size, nullptr, found);
}

void records_line_feed(const char *old, size_t old_size, line_feed_at &found)
{
    found = {};
    if (std::memchr(old, '\n', old_size) != nullptr)
        (void)convert_block<false>(old, old_size, nullptr, found);
}
