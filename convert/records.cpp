#include "records.h"

#include <cstdint>
#include <cstring>

// Which finders of the fields' ends are built: SSE2 where the processor
// has it, as every x86-64 does, and there AVX2 too, chosen at run time;
// else the portable one. A build may ask for one alone.
#if defined(__SSE2__) && !defined(DESC_CONVERT_FINDER_PORTABLE)
#define DESC_CONVERT_FINDS_WITH_SSE2 1
#include <emmintrin.h>
#if defined(__x86_64__) && !defined(DESC_CONVERT_FINDER_SSE2)
#define DESC_CONVERT_FINDS_WITH_AVX2 1
#include <immintrin.h>
// The C library has asked the processor what it has, once for every
// program; asking again takes a trap to the hypervisor in a virtual machine,
// a few microseconds each, which a small run feels.
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define DESC_CONVERT_HAS_AVX2() CPU_FEATURE_ACTIVE(AVX2)
#else
#define DESC_CONVERT_HAS_AVX2() __builtin_cpu_supports("avx2")
#endif
#endif
#endif

namespace {

constexpr size_t ADDRESS_WIDTH = sizeof(old_desc_record::address);
constexpr size_t DESCRIPTION_WIDTH = sizeof(old_desc_record::description);
constexpr size_t DESCRIPTION_AT = offsetof(old_desc_record, description);
static_assert(ADDRESS_WIDTH == 13 && DESCRIPTION_AT == 13 && DESCRIPTION_WIDTH == 65,
              "the finders' loads follow the layout");

// The length of each field's text: up to its first NUL, or the whole field.
struct field_texts {
    size_t address;
    size_t description;
};

// The length of the description, from the NULs of its first 64 bytes (bit
// i for byte i) and whether its last byte is one.
size_t description_length(uint64_t nul, bool last_is_nul)
{
    return nul != 0 ? size_t(__builtin_ctzll(nul)) : DESCRIPTION_WIDTH - last_is_nul;
}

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

#if DESC_CONVERT_FINDS_WITH_AVX2
// Thirty-two compares at once: three loads a record, at 0, 32 and 46, the
// last ending at the record's end, so that it reads nothing outside it.
struct avx2_finder {
    __attribute__((target("avx2"))) static uint64_t nuls(const char *bytes)
    {
        __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes));
        return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, _mm256_setzero_si256())));
    }

    __attribute__((target("avx2"))) static field_texts read(const char *record)
    {
        uint64_t first = nuls(record), middle = nuls(record + 32), last = nuls(record + 46);
        // Bit i for the description's byte i, 13 + i of the record, to its 64th.
        uint64_t description_nul = first >> DESCRIPTION_AT | middle << (32 - DESCRIPTION_AT) |
                                   last << (46 - DESCRIPTION_AT);
        return {size_t(__builtin_ctzll(first | uint64_t(1) << ADDRESS_WIDTH)),
                description_length(description_nul, (last >> 31) != 0)};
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
// numbered `first`, or where `writes` is false only counts its bytes. Each
// field is copied whole, a copy of known size that costs a few moves, and
// the bytes after its text are overwritten by what follows; so `out` needs
// the room of a whole line, TEXT_LINE_MAX, per record. Line feeds are looked
// for only where the block holds one, which is seldom. Inlined into each
// finder's block, so that the finder's loads are made in the loop itself,
// with its instructions.
template <typename finder, bool writes, bool line_feeds>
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
            std::memcpy(line, record, ADDRESS_WIDTH);
            line[texts.address] = ':';
            std::memcpy(line + texts.address + 1, record + DESCRIPTION_AT, DESCRIPTION_WIDTH);
            line[texts.address + 1 + texts.description] = '\n';
        }
        length += texts.address + texts.description + 2;
    }
    return length;
}

template <typename finder, bool writes>
__attribute__((always_inline)) inline size_t append_lines(const char *old, size_t count,
                                                          size_t first, bool line_feeds, char *out,
                                                          line_feed_at &found)
{
    return line_feeds ? append_lines<finder, writes, true>(old, count, first, out, found)
                      : append_lines<finder, writes, false>(old, count, first, out, found);
}

// The records of a block, a trailing fragment read as if padded with NULs.
// One sweep over the block tells whether a line feed may stand in a record.
template <typename finder, bool writes>
__attribute__((always_inline)) inline size_t convert_block(const char *old, size_t old_size,
                                                           char *text, line_feed_at &found)
{
    found = {};
    bool line_feeds = std::memchr(old, '\n', old_size) != nullptr;
    size_t whole = old_size / OLD_RECORD_SIZE;
    size_t length = append_lines<finder, writes>(old, whole, 0, line_feeds, text, found);
    if (whole * OLD_RECORD_SIZE < old_size) {
        char padded[OLD_RECORD_SIZE] = {};
        std::memcpy(padded, old + whole * OLD_RECORD_SIZE, old_size - whole * OLD_RECORD_SIZE);
        char *rest = writes ? text + length : nullptr; // a count has no text to point into
        length += append_lines<finder, writes>(padded, 1, whole, line_feeds, rest, found);
    }
    return length;
}

#if DESC_CONVERT_FINDS_WITH_AVX2
template <bool writes>
__attribute__((target("avx2"))) size_t avx2_block(const char *old, size_t old_size, char *text,
                                                  line_feed_at &found)
{
    return convert_block<avx2_finder, writes>(old, old_size, text, found);
}
#endif

#if DESC_CONVERT_FINDS_WITH_SSE2
using plain_finder = sse2_finder;
#else
using plain_finder = portable_finder;
#endif

// The block by the fastest finder this processor has.
template <bool writes>
size_t block_by_best_finder(const char *old, size_t old_size, char *text, line_feed_at &found)
{
#if DESC_CONVERT_FINDS_WITH_AVX2
    if (DESC_CONVERT_HAS_AVX2())
        return avx2_block<writes>(old, old_size, text, found);
#endif
    return convert_block<plain_finder, writes>(old, old_size, text, found);
}

} // namespace

size_t records_to_text(const char *old, size_t old_size, char *text, line_feed_at &found)
{
    return block_by_best_finder<true>(old, old_size, text, found);
}

size_t records_text_size(const char *old, size_t old_size, line_feed_at &found)
{
    return block_by_best_finder<false>(old, old_size, nullptr, found);
}
