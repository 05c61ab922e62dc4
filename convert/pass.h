#ifndef DESC_CONVERT_PASS_H
#define DESC_CONVERT_PASS_H

// The one pass over a file of old records that every action makes: it
// writes the text and the backup copy, compares a text, or only looks for a
// record that cannot be converted.

#include <sys/stat.h>
#include <sys/types.h>

#include "names.h"
#include "outcome.h"
#include "records.h"
#include "safe_files.h"

// The old records are read a piece at a time: pieces of whole records, so
// that only the last piece of a file can end in a fragment, and small enough
// that a piece and its text stay in a core's nearest caches.
constexpr size_t PASS_PIECE = 840 * OLD_RECORD_SIZE; // about 64 KiB

// The start of a file as the examination read it, at most a piece: the
// pass takes those bytes from there, and does not read them again.
struct read_start {
    const char *bytes = nullptr;
    size_t size = 0;
};

// A file the pass reads or writes, and its name for messages.
struct pass_file {
    int fd = -1; // none: not used
    const desc_name *name = nullptr;
    const struct stat *status = nullptr; // a source's, or a text compared with, as examined
    read_start start = {};               // of a source, or of a text compared with
};

struct pass_targets {
    pass_file text;    // gets the text
    pass_file copy;    // gets the old bytes
    pass_file compare; // holds a text to compare with the one made
    // How `compare` is held to the text: where it may end early, the pass
    // ends with it (its `status` tells its size).
    match compare_how = match::whole;
    // Where there is no target, whether the text's size is counted or only
    // its line feeds looked for.
    bool sizes = true;
};

struct pass_outcome {
    line_feed_at line_feed; // the record counted from the start of the file
    off_t text_size = 0;
    bool text_matches = true; // with `compare`, as far as the text goes
};

/// Reads the old records of `source` a piece at a time, and of their text
/// writes it, compares it with a text there is, only counts it, or only
/// looks for line feeds in it, as `to` asks; the old bytes go to a copy
/// where one is asked for. A record holding a line feed ends the pass,
/// except where a text is compared, as does a text that differs, or the end
/// of one that may end early.
bool pass_over_records(pass_file source, const pass_targets &to, pass_outcome &outcome,
                       desc_result &result);

/// The whole pass of a conversion: a record holding a line feed would forge
/// a line, so it fails the database. `text_size` gets the text's length.
bool convert_all_records(pass_file source, const pass_targets &to, off_t &text_size,
                         desc_result &result);

#endif
