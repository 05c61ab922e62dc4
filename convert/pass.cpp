#include "pass.h"

#include <cerrno>
#include <fcntl.h>

#include "messages.h"
#include "safe_files.h"

namespace {

// Blocks of whole records, so that only the last block of a file can end in
// a fragment; about a megabyte, so that each system call moves a lot.
constexpr size_t BLOCK_RECORDS = 13440;
constexpr size_t BLOCK_SIZE = BLOCK_RECORDS * OLD_RECORD_SIZE;

// One block of old records and its text, reused by every pass: too large for
// the stack, and passes run one at a time.
char old_block[BLOCK_SIZE];
char text_block[text_size_max(BLOCK_SIZE)];

// Sends a block on its way to the disk while the next one is converted, so
// that the flush at the end waits only for the last.
bool write_block(int fd, const char *block, size_t size, off_t at)
{
    return write_fully(fd, block, size) &&
           ::sync_file_range(fd, at, off_t(size), SYNC_FILE_RANGE_WRITE) == 0;
}

} // namespace

bool convert_records(pass_file source, const pass_targets &to, pass_outcome &outcome,
                     desc_result &result)
{
    for (off_t offset = 0;; offset += off_t(BLOCK_SIZE)) {
        ssize_t count = read_fully(source.fd, old_block, BLOCK_SIZE, offset);
        if (count < 0) {
            add_failure(result, source.name->message_path, desc_message::cannot_read, errno);
            return false;
        }
        line_feed_at found;
        size_t length = records_to_text(old_block, size_t(count), text_block, found);
        if (found.field != desc_field::none && outcome.line_feed.field == desc_field::none)
            outcome.line_feed = {size_t(offset) / OLD_RECORD_SIZE + found.record, found.field};
        if (to.copy.fd >= 0 && !write_block(to.copy.fd, old_block, size_t(count), offset)) {
            add_failure(result, to.copy.name->message_path, desc_message::cannot_write, errno);
            return false;
        }
        if (to.text.fd >= 0 && !write_block(to.text.fd, text_block, length, outcome.text_size)) {
            add_failure(result, to.text.name->message_path, desc_message::cannot_write, errno);
            return false;
        }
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
        if (stop || size_t(count) < BLOCK_SIZE)
            return true;
    }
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
