#ifndef DESC_CONVERT_CONVERT_H
#define DESC_CONVERT_CONVERT_H

// Conversion of one hardware-address description database, in place, from the
// old array of 78-byte records to text lines "address:description", keeping
// the old file beside it with "-1.3.0" appended.

#include <climits>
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

/// Writes one line per record of `old` (`old_size` bytes) to `text` and
/// returns its length. Each field is taken up to its first NUL, or whole where
/// it has none; a trailing fragment reads as if padded with NUL bytes.
size_t records_to_text(const char *old, size_t old_size, char *text);

struct desc_failure {
    char path[PATH_MAX]; // the file that the failed step acted on, or the
                         // database where it acted on the work directory
    const char *what;    // the step that failed, e.g. "cannot write"
    int error;           // its errno, or 0 where no system call failed
};

enum { DESC_FAILURES_MAX = 3 }; // the failed step and what undoing it met

struct desc_result {
    int failures;
    desc_failure failure[DESC_FAILURES_MAX];
};

/// Converts the database at `path`, serialised with other runs by a lock on
/// its directory. On success the database holds the text (or already did) and
/// the old bytes are under the backup name; on failure the database is as it
/// was, and nothing of this call is left behind. Prints nothing.
desc_result convert_desc_file(const char *path);

#endif
