#include "pass.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "messages.h"
#include "safe_files.h"

namespace {

// The old records are read a piece at a time: pieces of whole records, so
// that only the last piece of a file can end in a fragment, and small enough
// that a piece and its text stay in a core's cache while it is converted. A
// small file, in memory as a rule, goes fastest in small pieces, which touch
// little memory; a large one in larger pieces, so that its workers' turns
// pass less often, and so that from the disk fewer reads wait for it. A
// large file whose text is compared goes in pieces between the two: each
// worker holds its piece's text until it is compared, and four of them then
// touch less memory than three would with the larger pieces.
constexpr size_t SMALL_FILE_PIECE_SIZE = 840 * OLD_RECORD_SIZE;     // about 64 KiB
constexpr size_t COMPARED_FILE_PIECE_SIZE = 1680 * OLD_RECORD_SIZE; // about 128 KiB
constexpr size_t LARGE_FILE_PIECE_SIZE = 3360 * OLD_RECORD_SIZE;    // about 256 KiB

// A large file is read and converted by several workers at once, each a
// piece at a time, and each piece's text is handed on in the file's order:
// two where the turns write the text, as on ext4 the writes set the pace and
// a third would only wait for its turn; three on XFS, whose writes fill
// large pages in half the time, so that a third keeps its turns busy; four
// where the pass writes nothing, as a count's workers wait for no turn and a
// comparison's compare after theirs. More would take the peak memory past
// 3.5 MiB. A file under 8 MiB is done by one alone: at 2 MiB the second
// costs what it saves.
constexpr int TEXT_WORKERS = 2;
constexpr int XFS_TEXT_WORKERS = 3;
constexpr int READING_WORKERS = 4;
constexpr int WORKERS_MAX = READING_WORKERS;
constexpr off_t SHARED_FROM = 8 << 20;

// The text is written in whole units, the rest carried on to the next
// piece's write, so that every write starts on a unit's edge: there the page
// cache can take it in large pages, which cost less to fill than small ones.
constexpr size_t WRITE_UNIT = 64 << 10;

// Each stretch of a file is sent on its way to the disk once written, so that
// a flush waits only for what came after.
constexpr off_t WRITEBACK_STRETCH = 1 << 20;

// A worker's own piece and its text, with room before the text for what the
// previous write carried on. Reused by every pass: too large for the stack,
// and passes run one at a time.
struct worker_room {
    char old_piece[LARGE_FILE_PIECE_SIZE];
    char text[WRITE_UNIT + text_size_max(LARGE_FILE_PIECE_SIZE)];
};
worker_room rooms[WORKERS_MAX];
char carried_text[WRITE_UNIT];

// A file the pass writes, and how far its writeback was started.
struct output {
    pass_file file;
    off_t written = 0, sent = 0;
};

constexpr off_t NO_PIECE = std::numeric_limits<off_t>::max();

// A failure whose telling waits for the end of the pass.
struct held_failure {
    const char *path = nullptr; // none: no failure
    const char *what = nullptr;
    int error = 0;
};

// One piece as its worker read and converted it, and, from its turn, the
// text it handed on and where that starts in the whole text.
struct converted_piece {
    off_t number;
    ssize_t old_size; // -1: the read failed, with `error`
    int error;
    size_t text_size;
    line_feed_at line_feed;
    const char *handed = nullptr;
    size_t handed_size = 0;
    off_t handed_at = 0;
};

// A count's turn needs none of a piece's bytes, only what counting it found:
// so a counting worker leaves that in the piece's slot and goes on, where a
// worker that had to wait for the turn would wait on the slowest of the
// others. Whichever worker holds the lock hands on the pieces in order.
constexpr off_t COUNT_SLOTS = 32;
struct count_slot {
    std::atomic<bool> filled{false};
    converted_piece piece{};
};

// What the workers share. The piece whose turn it is hands its text on.
struct shared_pass {
    pass_file source;
    const pass_targets &to;
    pass_outcome &outcome;
    desc_result &result;
    bool writes = to.text.fd >= 0 || to.copy.fd >= 0;
    bool counts_only = !writes && to.compare.fd < 0;
    size_t piece_size = SMALL_FILE_PIECE_SIZE; // set before a second worker starts
    std::atomic<off_t> next_piece{0};
    std::atomic<bool> ended{false}; // a piece ended the pass: the last, or a failure
    std::atomic<off_t> turn{0};
    // Touched only by the piece whose turn it is, as is the outcome (the
    // result only once the workers are done); the turn passes under the
    // lock, which orders what one piece wrote before the next piece reads it.
    output text{to.text}, copy{to.copy};
    size_t carried = 0; // the bytes of carried_text
    // A failure in a turn ends the pass, but is told only at its end: an
    // earlier piece, compared after its turn, may yet fail first.
    held_failure turn_failure{};
    // The earliest piece whose text was not there, found out of turn: the
    // errno of the read that failed, or 0 where the text differed. Written
    // under the lock.
    std::atomic<off_t> first_unlike{NO_PIECE};
    int unlike_error = 0;
    int sleepers = 0; // workers waiting on `turn_passed`, under the lock
    count_slot slots[COUNT_SLOTS]{};
    // A default mutex, taken by workers that each hold it only briefly, and
    // joined threads of the pass's own: the pthread calls on them cannot
    // fail, so only a thread's creation is looked at.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t turn_passed = PTHREAD_COND_INITIALIZER;
};

bool put(output &out, const char *bytes, size_t size)
{
    if (!write_fully(out.file.fd, bytes, size))
        return false;
    out.written += off_t(size);
    if (out.written - out.sent < WRITEBACK_STRETCH)
        return true;
    if (::sync_file_range(out.file.fd, out.sent, out.written - out.sent, SYNC_FILE_RANGE_WRITE) !=
        0)
        return false;
    out.sent = out.written;
    return true;
}

bool fail_in_turn(shared_pass &pass, const pass_file &file, const char *what, int error)
{
    pass.turn_failure = {file.name->message_path, what, error};
    return false;
}

bool put_or_fail(shared_pass &pass, output &out, const char *bytes, size_t size)
{
    if (out.file.fd < 0 || put(out, bytes, size))
        return true;
    return fail_in_turn(pass, out.file, desc_message::cannot_write, errno);
}

// Hands text on: to the text being written, and to the piece's comparison
// with a text there is, at its place.
bool hand_on_text(shared_pass &pass, converted_piece &piece, const char *text, size_t size)
{
    if (!put_or_fail(pass, pass.text, text, size))
        return false;
    piece.handed = text;
    piece.handed_size = size;
    piece.handed_at = pass.outcome.text_size;
    pass.outcome.text_size += off_t(size);
    return true;
}

// The text of a piece, after what the previous write carried on: whole
// units go now, and the rest, or at the last piece all of it. A pass that
// writes nothing carries nothing on, and so touches less memory.
bool hand_on_piece_text(shared_pass &pass, worker_room &room, converted_piece &piece, bool last)
{
    size_t size = piece.text_size;
    if (pass.counts_only) {
        pass.outcome.text_size += off_t(size);
        return true;
    }
    char *text = room.text + WRITE_UNIT - pass.carried;
    std::memcpy(text, carried_text, pass.carried);
    size += pass.carried;
    size_t handed = last || !pass.writes ? size : size - size % WRITE_UNIT;
    if (!hand_on_text(pass, piece, text, handed))
        return false;
    pass.carried = size - handed;
    std::memcpy(carried_text, text + handed, pass.carried);
    return true;
}

// In its turn, a piece joins the outcome; it says whether the pass goes on.
bool hand_on_piece(shared_pass &pass, worker_room &room, converted_piece &piece)
{
    pass_outcome &outcome = pass.outcome;
    if (piece.old_size < 0)
        return fail_in_turn(pass, pass.source, desc_message::cannot_read, piece.error);
    const line_feed_at &found = piece.line_feed;
    if (found.field != desc_field::none && outcome.line_feed.field == desc_field::none)
        outcome.line_feed = {
            size_t(piece.number) * (pass.piece_size / OLD_RECORD_SIZE) + found.record, found.field};
    if (!put_or_fail(pass, pass.copy, room.old_piece, size_t(piece.old_size)))
        return false;
    // A record holding a line feed ends the pass, unless a text is compared.
    bool stop = outcome.line_feed.field != desc_field::none && pass.to.compare.fd < 0;
    bool last = stop || size_t(piece.old_size) < pass.piece_size;
    if (!hand_on_piece_text(pass, room, piece, last))
        return false;
    return !last;
}

converted_piece read_and_convert(const shared_pass &pass, worker_room &room, off_t number)
{
    converted_piece piece{number, 0, 0, 0, {}};
    piece.old_size = read_fully(pass.source.fd, room.old_piece, pass.piece_size,
                                number * off_t(pass.piece_size));
    if (piece.old_size < 0) {
        piece.error = errno;
        return piece;
    }
    size_t size = size_t(piece.old_size);
    // A check only counts the text; a pass that writes or compares makes it.
    piece.text_size = pass.counts_only ? records_text_size(room.old_piece, size, piece.line_feed)
                                       : records_to_text(room.old_piece, size,
                                                         room.text + WRITE_UNIT, piece.line_feed);
    return piece;
}

// A turn passes every few tens of microseconds, so a worker waits for its
// own by watching: a worker that slept would be woken on the waker's CPU by
// the scheduler, and the two would then take turns on one. Only a long wait,
// as for a slow disk, sleeps.
constexpr int WATCHES_BEFORE_SLEEP = 1 << 16;

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool is_turn_or_end(const shared_pass &pass, off_t number)
{
    return pass.turn.load(std::memory_order_acquire) >= number || pass.ended.load();
}

// Waits until the turn is that of the piece `number`, or later; false where
// the pass ended before.
bool wait_for_turn(shared_pass &pass, off_t number)
{
    for (int watch = 0; watch < WATCHES_BEFORE_SLEEP && !is_turn_or_end(pass, number); ++watch)
        relax();
    if (!is_turn_or_end(pass, number)) {
        ::pthread_mutex_lock(&pass.lock);
        ++pass.sleepers;
        while (!is_turn_or_end(pass, number))
            ::pthread_cond_wait(&pass.turn_passed, &pass.lock);
        --pass.sleepers;
        ::pthread_mutex_unlock(&pass.lock);
    }
    return !pass.ended.load();
}

void pass_turn(shared_pass &pass, bool goes_on)
{
    ::pthread_mutex_lock(&pass.lock);
    if (!goes_on)
        pass.ended.store(true);
    pass.turn.fetch_add(1, std::memory_order_release);
    if (pass.sleepers > 0)
        ::pthread_cond_broadcast(&pass.turn_passed);
    ::pthread_mutex_unlock(&pass.lock);
}

// Out of its turn, so that the turns pass meanwhile, a piece's text is
// compared with the text there is at its place, read into the room of its
// old bytes, which are done with. A piece after one whose text was not
// there need not be: one worker reading from the start would not compare it.
void compare_handed_text(shared_pass &pass, worker_room &room, const converted_piece &piece)
{
    const pass_file &compare = pass.to.compare;
    if (compare.fd < 0 || piece.handed_size == 0 || piece.number > pass.first_unlike.load())
        return;
    bool same = false;
    int error = 0;
    if (!holds_bytes_at(compare.fd, piece.handed_at, piece.handed, piece.handed_size,
                        room.old_piece, pass.piece_size, same))
        error = errno;
    else if (same)
        return;
    ::pthread_mutex_lock(&pass.lock);
    if (piece.number < pass.first_unlike.load()) {
        pass.first_unlike.store(piece.number);
        pass.unlike_error = error;
    }
    ::pthread_mutex_unlock(&pass.lock);
}

// Takes the next piece until the pass ends. A piece read past the end, or
// after the pass ended, is never handed on.
void work(shared_pass &pass, worker_room &room)
{
    while (!pass.ended.load()) {
        converted_piece piece = read_and_convert(pass, room, pass.next_piece.fetch_add(1));
        if (!wait_for_turn(pass, piece.number))
            return;
        pass_turn(pass, hand_on_piece(pass, room, piece));
        compare_handed_text(pass, room, piece);
    }
}

// Hands on every counted piece whose turn has come, in the file's order:
// each worker does so once it has left its own piece, so none stays behind.
void hand_on_counted(shared_pass &pass, worker_room &room)
{
    ::pthread_mutex_lock(&pass.lock);
    for (off_t turn = pass.turn.load(); !pass.ended.load(); ++turn) {
        count_slot &slot = pass.slots[turn % COUNT_SLOTS];
        if (!slot.filled.load(std::memory_order_acquire))
            break;
        if (!hand_on_piece(pass, room, slot.piece))
            pass.ended.store(true);
        slot.filled.store(false);
        // The slot is free for the piece COUNT_SLOTS on once the turn passes.
        pass.turn.store(turn + 1, std::memory_order_release);
    }
    if (pass.sleepers > 0)
        ::pthread_cond_broadcast(&pass.turn_passed);
    ::pthread_mutex_unlock(&pass.lock);
}

// Counts the next piece until the pass ends, waiting only where its slot
// still holds a piece whose turn has not come.
void count(shared_pass &pass, worker_room &room)
{
    while (!pass.ended.load()) {
        off_t number = pass.next_piece.fetch_add(1);
        if (!wait_for_turn(pass, number - COUNT_SLOTS + 1))
            return;
        converted_piece piece = read_and_convert(pass, room, number);
        count_slot &slot = pass.slots[number % COUNT_SLOTS];
        slot.piece = piece;
        slot.filled.store(true, std::memory_order_release);
        hand_on_counted(pass, room);
    }
}

// One worker's share of the pass: a count's, or that of a pass whose pieces
// take turns.
void take_pieces(shared_pass &pass, worker_room &room)
{
    if (pass.counts_only)
        count(pass, room);
    else
        work(pass, room);
}

// Once every worker is done, the earliest piece that failed tells, as with
// one worker reading from the start: a text that could not be read for
// comparing, before any later failure; one that differed, only that the
// texts do not match.
void tell_what_the_pieces_found(shared_pass &pass)
{
    bool unlike = pass.first_unlike.load() != NO_PIECE;
    held_failure failure = pass.turn_failure;
    if (unlike && pass.unlike_error != 0)
        failure = {pass.to.compare.name->message_path, desc_message::cannot_read,
                   pass.unlike_error};
    if (failure.path != nullptr)
        add_failure(pass.result, failure.path, failure.what, failure.error);
    if (unlike && pass.unlike_error == 0)
        pass.outcome.text_matches = false;
}

// A second worker pays only where the old bytes are in memory. Two readers
// taking turns look to the kernel like one that jumps about, so it would
// read no further ahead than each asks, and from the disk every piece would
// wait for it. Whether the page 8 MiB in is in memory tells which: asked of
// a mapping that is never touched, so that nothing is read from the disk for
// it. Where the system cannot tell, it says in memory, as it mostly is.
bool is_in_memory(const pass_file &source)
{
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    void *mapped = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, source.fd, SHARED_FROM);
    if (mapped == MAP_FAILED)
        return true;
    unsigned char resident = 1;
    bool told = ::mincore(mapped, page, &resident) == 0;
    bool unmapped = ::munmap(mapped, page) == 0;
    return !told || !unmapped || (resident & 1) != 0;
}

// Two workers on one processor would take turns on it, and one of them
// watching for its turn would keep the other from taking it; so there are
// no more workers than the processors the run may use, where it can tell.
int usable_processors()
{
    cpu_set_t allowed;
    return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                 : WORKERS_MAX;
}

// Where the text goes decides how many workers its turns keep busy. Where
// the system cannot tell, it is taken for any other file system.
int text_workers(const shared_pass &pass)
{
    int written = pass.to.text.fd >= 0 ? pass.to.text.fd : pass.to.copy.fd;
    struct statfs where;
    bool xfs = ::fstatfs(written, &where) == 0 && where.f_type == XFS_SUPER_MAGIC;
    return xfs ? XFS_TEXT_WORKERS : TEXT_WORKERS;
}

// The workers of a large file's pass.
int workers_for(const shared_pass &pass)
{
    int processors = usable_processors();
    if (processors < 2 || !is_in_memory(pass.source))
        return 1;
    return std::min(pass.writes ? text_workers(pass) : READING_WORKERS, processors);
}

// A worker started on a thread of its own, with its room.
struct helper {
    shared_pass *pass;
    worker_room *room;
    pthread_t thread;
};

void *help(void *started)
{
    helper &self = *static_cast<helper *>(started);
    take_pieces(*self.pass, *self.room);
    return nullptr;
}

bool convert_pieces(shared_pass &pass)
{
    int failures_before = pass.result.failures;
    bool large = pass.source.status != nullptr && pass.source.status->st_size > SHARED_FROM;
    if (large)
        pass.piece_size =
            pass.to.compare.fd >= 0 ? COMPARED_FILE_PIECE_SIZE : LARGE_FILE_PIECE_SIZE;
    // Where no more threads can be had, the workers there are do it all.
    helper helpers[WORKERS_MAX - 1];
    int helping = 0;
    for (int wanted = large ? workers_for(pass) - 1 : 0; helping < wanted; ++helping) {
        helpers[helping] = {&pass, &rooms[helping + 1], {}};
        if (::pthread_create(&helpers[helping].thread, nullptr, help, &helpers[helping]) != 0)
            break;
    }
    take_pieces(pass, rooms[0]);
    for (int i = 0; i < helping; ++i)
        ::pthread_join(helpers[i].thread, nullptr);
    tell_what_the_pieces_found(pass);
    return pass.result.failures == failures_before;
}

} // namespace

bool convert_records(pass_file source, const pass_targets &to, pass_outcome &outcome,
                     desc_result &result)
{
    shared_pass pass{source, to, outcome, result};
    return convert_pieces(pass);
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
