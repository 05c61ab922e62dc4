#include "pass.h"

#include <cerrno>
#include <fcntl.h>

#include <algorithm>

#include "flusher.h"
#include "messages.h"
#include "safe_files.h"

namespace {

// Blocks of whole records, so that only the last block of a file can end in
// a fragment. A file is read in about eight blocks, as the memory a block
// first touches costs a page fault for each page, from 64 KiB up to about
// a megabyte, so that each system call still moves a good deal.
constexpr size_t BLOCK_RECORDS_MIN = 840, BLOCK_RECORDS_MAX = 13440;
constexpr size_t BLOCK_SIZE = BLOCK_RECORDS_MAX * OLD_RECORD_SIZE;

size_t block_size_for(off_t file_size)
{
    size_t records = size_t(file_size) / OLD_RECORD_SIZE / 8;
    return std::min(std::max(records, BLOCK_RECORDS_MIN), BLOCK_RECORDS_MAX) * OLD_RECORD_SIZE;
}

// One block of old records and its text, reused by every pass: too large for
// the stack, and passes run one at a time.
char old_block[BLOCK_SIZE];
char text_block[text_size_max(BLOCK_SIZE)];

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

bool convert_blocks(pass_file source, const pass_targets &to, pass_outcome &outcome,
                    desc_result &result, background_flush &flush)
{
    output text{to.text}, copy{to.copy};
    size_t block_size = block_size_for(source.status != nullptr ? source.status->st_size : 0);
    for (off_t offset = 0;; offset += off_t(block_size)) {
        ssize_t count = read_fully(source.fd, old_block, block_size, offset);
        if (count < 0) {
            add_failure(result, source.name->message_path, desc_message::cannot_read, errno);
            return false;
        }
        line_feed_at found;
        size_t length = records_to_text(old_block, size_t(count), text_block, found);
        if (found.field != desc_field::none && outcome.line_feed.field == desc_field::none)
            outcome.line_feed = {size_t(offset) / OLD_RECORD_SIZE + found.record, found.field};
        if (!put_or_fail(copy, old_block, size_t(count), flush, result) ||
            !put_or_fail(text, text_block, length, flush, result))
            return false;
        if (to.compare.fd >= 0) {
            switch (compare_bytes_at(to.compare.fd, outcome.text_size, text_block, length)) {
            case comparison::same:
                break;
            case comparison::different:
                outcome.text_matches = false;
                break;
            case comparison::unreadable:
                add_failure(result, to.compare.name->message_path, desc_message::cannot_read,
                            errno);
                return false;
            }
        }
        outcome.text_size += off_t(length);
        bool stop = outcome.line_feed.field != desc_field::none && to.compare.fd < 0;
        if (stop || size_t(count) < block_size)
            return true;
    }
}

} // namespace

bool convert_records(pass_file source, const pass_targets &to, pass_outcome &outcome,
                     desc_result &result)
{
    background_flush flush(to.text.fd, to.copy.fd);
    bool converted = convert_blocks(source, to, outcome, result, flush);
    int failed = -1, error = 0;
    if (flush.finish(failed, error) || !converted)
        return converted;
    const pass_file &file = failed == to.text.fd ? to.text : to.copy;
    add_failure(result, file.name->message_path, desc_message::cannot_flush, error);
    return false;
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
