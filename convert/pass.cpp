#include "pass.h"

#include <cerrno>
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "flusher.h"
#include "messages.h"
#include "safe_files.h"

namespace {

// The old records are read a piece at a time: pieces of whole records, so
// that only the last piece of a file can end in a fragment, and small, as the
// memory a buffer first touches costs a page fault for each page and a small
// piece stays in cache while it is converted.
constexpr size_t PIECE_SIZE = 1680 * OLD_RECORD_SIZE; // about 128 KiB

// Their text is gathered and written a few pieces at a time, about an eighth
// of the file, up to eight pieces, so that each write still moves a good deal.
constexpr size_t PIECES_PER_WRITE_MAX = 8;

size_t pieces_per_write(off_t file_size)
{
    size_t pieces = size_t(file_size) / PIECE_SIZE / 8;
    return std::min(std::max(pieces, size_t(1)), PIECES_PER_WRITE_MAX);
}

// The text is written in whole units, the rest kept for the next write, so
// that every write starts on a unit's edge: there the page cache can take it
// in large pages, which cost less to fill than small ones.
constexpr size_t WRITE_UNIT = 64 << 10;

// Reused by every pass: too large for the stack, and passes run one at a time.
// The text block holds what the last write left, less than a unit, and the
// text of the pieces gathered since.
char old_piece[PIECE_SIZE];
char text_block[WRITE_UNIT + text_size_max(PIECE_SIZE) * PIECES_PER_WRITE_MAX];

// Each stretch of a file is sent on its way to the disk once written, so that
// a flush waits only for what came after.
constexpr off_t WRITEBACK_STRETCH = 1 << 20;

// A file the pass writes, and how far its writeback was started.
struct output {
    pass_file file;
    off_t written = 0, sent = 0;
};

bool put(output &out, const char *bytes, size_t size, background_flush &flush)
{
    if (!write_fully(out.file.fd, bytes, size))
        return false;
    out.written += off_t(size);
    flush.written(size);
    if (out.written - out.sent < WRITEBACK_STRETCH)
        return true;
    if (::sync_file_range(out.file.fd, out.sent, out.written - out.sent, SYNC_FILE_RANGE_WRITE) !=
        0)
        return false;
    out.sent = out.written;
    return true;
}

bool put_or_fail(output &out, const char *bytes, size_t size, background_flush &flush,
                 desc_result &result)
{
    if (out.file.fd < 0 || put(out, bytes, size, flush))
        return true;
    add_failure(result, out.file.name->message_path, desc_message::cannot_write, errno);
    return false;
}

// Hands the gathered text on: to the text being written, and to the
// comparison with a text there is.
bool hand_on_text(output &text, const pass_file &compare, size_t size, pass_outcome &outcome,
                  background_flush &flush, desc_result &result)
{
    if (!put_or_fail(text, text_block, size, flush, result))
        return false;
    if (compare.fd >= 0 && outcome.text_matches) {
        bool same = false;
        if (!holds_bytes_at(compare.fd, outcome.text_size, text_block, size, same)) {
            add_failure(result, compare.name->message_path, desc_message::cannot_read, errno);
            return false;
        }
        outcome.text_matches = outcome.text_matches && same;
    }
    outcome.text_size += off_t(size);
    return true;
}

bool convert_pieces(pass_file source, const pass_targets &to, pass_outcome &outcome,
                    desc_result &result, background_flush &flush)
{
    output text{to.text}, copy{to.copy};
    bool counts_only = to.text.fd < 0 && to.copy.fd < 0 && to.compare.fd < 0;
    size_t per_write = pieces_per_write(source.status != nullptr ? source.status->st_size : 0);
    size_t gathered = 0;
    for (off_t piece = 1;; ++piece) {
        off_t offset = (piece - 1) * off_t(PIECE_SIZE);
        ssize_t count = read_fully(source.fd, old_piece, PIECE_SIZE, offset);
        if (count < 0) {
            add_failure(result, source.name->message_path, desc_message::cannot_read, errno);
            return false;
        }
        line_feed_at found;
        // A check only counts the text; a pass that writes or compares makes it.
        if (counts_only)
            outcome.text_size += off_t(records_text_size(old_piece, size_t(count), found));
        else
            gathered += records_to_text(old_piece, size_t(count), text_block + gathered, found);
        if (found.field != desc_field::none && outcome.line_feed.field == desc_field::none)
            outcome.line_feed = {size_t(offset / off_t(OLD_RECORD_SIZE)) + found.record,
                                 found.field};
        if (!put_or_fail(copy, old_piece, size_t(count), flush, result))
            return false;
        bool stop = outcome.line_feed.field != desc_field::none && to.compare.fd < 0;
        bool last = stop || size_t(count) < PIECE_SIZE;
        if (!last && piece % off_t(per_write) != 0)
            continue;
        size_t handed = last ? gathered : gathered - gathered % WRITE_UNIT;
        if (!hand_on_text(text, to.compare, handed, outcome, flush, result))
            return false;
        if (last)
            return true;
        gathered -= handed;
        std::memmove(text_block, text_block + handed, gathered);
    }
}

} // namespace

bool convert_records(pass_file source, const pass_targets &to, pass_outcome &outcome,
                     desc_result &result)
{
    background_flush flush({to.text.fd, to.text.name}, {to.copy.fd, to.copy.name});
    bool converted = convert_pieces(source, to, outcome, result, flush);
    // A flush that failed says so, whatever the pass did after it.
    return flush.finish(result) && converted;
}

bool convert_all_records(pass_file source, const pass_targets &to, off_t &text_size,
                         desc_result &result)
{
    pass_outcome outcome;
    if (!convert_records(source, to, outcome, result))
        return false;
    text_size = outcome.text_size;
    const line_feed_at &found = outcome.line_feed;
    if (found.field == desc_field::none)
        return true;
    add_failure(result, source.name->message_path,
                found.field == desc_field::address ? desc_message::address_line_feed
                                                   : desc_message::description_line_feed,
                0, found.record + 1);
    return false;
}
