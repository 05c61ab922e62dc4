#ifndef DESC_CONVERT_CONVERT_H
#define DESC_CONVERT_CONVERT_H

// Conversion of the hardware-address description databases of one work
// directory, in place, from the old array of 78-byte records to text lines
// "address:description", keeping each old file beside it with "-1.3.0"
// appended; and the way back. Each database is examined and planned before
// any is acted on. Nothing here prints.

#include <cstddef>

#include "examine.h"
#include "names.h"
#include "outcome.h"
#include "pass.h"
#include "work_directory.h"

// How many databases one action takes at most.
enum { DESC_FILES_MAX = 2 };

/// One database of the work directory, examined: what every action acts on.
struct desc_plan {
    int directory = -1; // the open, locked work directory; not owned
    desc_names names;
    desc_examination examination;
    desc_result result; // the examination's failure, then the action's
};

/// Names and examines the database `file_name` of `directory`, changing
/// nothing; `message_path` is its path as messages show it. `presume_text`:
/// a text may be told by its start, as a revert compares it whole anyway.
desc_plan plan_desc_file(const work_directory &directory, const char *file_name,
                         const char *message_path, bool presume_text);

// Where the old bytes of a conversion come from.
enum class old_bytes { none, database, backup };

// What a conversion does to the backup name.
enum class backup_plan {
    none,          // a backup is there already, or none is needed
    make,          // a hard link, or a copy where links are refused
    remake,        // a copy, written beside the unfinished one and renamed over it
    make_for_text, // the text a killed revert left there goes, then make
};

struct conversion_steps {
    bool converts;     // false: nothing is written
    bool backup_taken; // another file has the backup name: the database fails
    old_bytes from;
    backup_plan backup;
};

/// The file a conversion of `plan` reads its old bytes from; none where it
/// reads none.
pass_file source_of(const desc_plan &plan);

/// The steps a conversion takes in each situation: the one table.
conversion_steps conversion_steps_of(desc_situation situation);

/// Converts each database of `plans`, sharing the flushes to disk between
/// them; the caller holds termination signals off meanwhile. On success a database holds the text
/// (or already did) and its old bytes are under the backup name; on failure it is as it was, and
/// nothing of the run is left behind, except where the failure says that the text is in place.
void convert_desc_files(desc_plan *plans, size_t count);

#endif
