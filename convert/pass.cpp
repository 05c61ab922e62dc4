#include "pass.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "messages.h"

namespace {

// The text is written in whole units, the rest carried on to the next
// piece's write, so that every write starts on a unit's edge: there the page
// cache can take it in large pages, which cost less to fill than small ones.
constexpr size_t WRITE_UNIT = 64 << 10;

// Each stretch of a file is sent on its way to the disk once written, so that
// its flush waits only for what came after.
constexpr off_t WRITEBACK_STRETCH = 1 << 20;

// A piece of old bytes, and its text behind what the last write carried on.
// Reused by every pass: too large for the stack, and passes run one at a time.
// Each starts on a 4 KiB page, so that a small file's piece and text touch one
// page each, and the kernel copies into whole pages.
constexpr size_t PAGE = 4096;
alignas(PAGE) char old_piece[PASS_PIECE];
alignas(PAGE) char text[WRITE_UNIT + text_size_max(PASS_PIECE)];
alignas(PAGE) char compared[text_size_max(PASS_PIECE)];

// A file the pass writes, and how far its writeback was started.
struct output {
    pass_file file;
    off_t written = 0, sent = 0;
};

bool put(output &out, const char *bytes, size_t size, desc_result &result)
{
    if (out.file.fd < 0)
        return true;
    if (!write_fully(out.file.fd, bytes, size))
        return fail(result, out.file.name->message_path, desc_message::cannot_write, errno);
    out.written += off_t(size);
    if (out.written - out.sent < WRITEBACK_STRETCH)
        return true;
    if (::sync_file_range(out.file.fd, out.sent, out.written - out.sent, SYNC_FILE_RANGE_WRITE) !=
        0)
        return fail(result, out.file.name->message_path, desc_message::cannot_write, errno);
    out.sent = out.written;
    return true;
}

// Whether the text there is holds `size` bytes equal to `made` at `at`; a
// difference ends the pass, as the outcome is then known. What the
// examination read of it is compared as read; only the rest is read.
bool compare_text(const pass_targets &to, off_t at, const char *made, size_t size,
                  pass_outcome &outcome, desc_result &result)
{
    const read_start &start = to.compare.start;
    size_t known = size_t(at) < start.size ? std::min(size, start.size - size_t(at)) : 0;
    bool same = known == 0 || std::memcmp(start.bytes + at, made, known) == 0;
    if (same && !holds_bytes_at(to.compare.fd, at + off_t(known), made + known, size - known,
                                to.compare_how, compared, sizeof compared, same))
        return fail(result, to.compare.name->message_path, desc_message::cannot_read, errno);
    outcome.text_matches = same;
    return true;
}

// Whether the text compared ends before the text made does: nothing more
// is to be compared.
bool past_the_compared(const pass_targets &to, off_t made)
{
    return to.compare_how != match::whole && to.compare.status != nullptr &&
           made >= to.compare.status->st_size;
}

} // namespace

bool pass_over_records(pass_file source, const pass_targets &to, pass_outcome &outcome,
                       desc_result &result)
{
    const bool compares = to.compare.fd >= 0, writes_text = to.text.fd >= 0;
    const bool makes_text = writes_text || compares;
    output text_out{to.text}, copy_out{to.copy};
    size_t carried = 0; // text bytes before `text + carried`, not yet written
    // A source as examined is read to its examined size: a change of it is
    // seen later, so no read need find its end.
    const off_t known = source.status != nullptr ? source.status->st_size : -1;
    for (off_t at = 0;; at += off_t(PASS_PIECE)) {
        size_t want = known < 0 ? PASS_PIECE : size_t(std::clamp<off_t>(known - at, 0, PASS_PIECE));
        // The first piece may be the examination's, read already.
        bool read_already = at == 0 && source.start.bytes != nullptr && source.start.size == want;
        const char *piece = read_already ? source.start.bytes : old_piece;
        ssize_t count = read_already ? ssize_t(want)
                        : want == 0  ? 0
                                     : read_fully(source.fd, old_piece, want, at);
        if (count < 0)
            return fail(result, source.name->message_path, desc_message::cannot_read, errno);
        if (!put(copy_out, piece, size_t(count), result))
            return false;
        line_feed_at found;
        // A check only counts the text, or looks for line feeds; a pass that
        // writes or compares makes it.
        size_t size = 0;
        if (makes_text)
            size = records_to_text(piece, size_t(count), text + carried, found);
        else if (to.sizes)
            size = records_text_size(piece, size_t(count), found);
        else
            records_line_feed(piece, size_t(count), found);
        if (found.field != desc_field::none && outcome.line_feed.field == desc_field::none)
            outcome.line_feed = {size_t(at) / OLD_RECORD_SIZE + found.record, found.field};
        // A record holding a line feed ends the pass, unless a text is compared.
        bool last = size_t(count) < PASS_PIECE || (known >= 0 && at + count >= known) ||
                    (outcome.line_feed.field != desc_field::none && !compares);
        if (compares && !compare_text(to, outcome.text_size, text, size, outcome, result))
            return false;
        outcome.text_size += off_t(size);
        if (compares && (!outcome.text_matches || past_the_compared(to, outcome.text_size)))
            return true;
        size += carried;
        size_t handed = last || !writes_text ? size : size - size % WRITE_UNIT;
        if (!put(text_out, text, handed, result))
            return false;
        carried = size - handed;
        std::memmove(text, text + handed, carried);
        if (last)
            return true;
    }
}

bool convert_all_records(pass_file source, const pass_targets &to, off_t &text_size,
                         desc_result &result)
{
    pass_outcome outcome;
    if (!pass_over_records(source, to, outcome, result))
        return false;
    text_size = outcome.text_size;
    const line_feed_at &found = outcome.line_feed;
    if (found.field == desc_field::none)
        return true;
    return fail(result, source.name->message_path,
                found.field == desc_field::address ? desc_message::address_line_feed
                                                   : desc_message::description_line_feed,
                0, found.record + 1);
}
