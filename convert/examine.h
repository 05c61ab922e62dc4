#ifndef DESC_CONVERT_EXAMINE_H
#define DESC_CONVERT_EXAMINE_H

// What the database and its backup are before anything is changed: the one
// examination that the run, the check and the revert act on.

#include <sys/stat.h>

#include "names.h"
#include "outcome.h"
#include "replace.h"
#include "safe_files.h"

// A file under the temporary, the copy or the aside name, as a killed run
// leaves them.
// It may go only where its bytes are kept under another name: a second name
// of the database or the backup, the start of one's bytes, or the start of
// one's text. Anything else is not the run's to remove.
struct desc_leftover {
    bool present = false;
    struct stat status {};
    fd_holder held;   // open where it is a regular file
    bool own = false; // its bytes are kept, or it holds none: it may go
    keeper kept_by;   // where they are kept, and how that name must still hold its file
};

struct desc_examination {
    desc_situation situation = desc_situation::not_convertible;
    bool has_database = false;
    fd_holder database; // open where it is a regular file
    struct stat database_status {};
    bool has_backup = false; // something has the backup name
    fd_holder backup;        // open where the action reads it
    struct stat backup_status {};
    desc_leftover temp;         // the text being written
    desc_leftover copy;         // a backup copy being written
    desc_leftover aside;        // a file on its way out
    bool text_presumed = false; // a text told by its start alone, not read to its end
};

/// Opens a file of the work directory to read; it must be a regular file, so
/// that a FIFO cannot block the run and a symbolic link is not followed.
/// With `present` given, a missing file is no failure and is told there.
fd_holder open_regular(int directory, const desc_name &file, struct stat &status, bool *present,
                       desc_result &result);

/// Finds the database's situation, and whose bytes any leftover holds;
/// where it is not_convertible, `result` holds the reason. With
/// `presume_text`, a database whose start holds no NUL is taken for text
/// unread beyond it (`text_presumed`), for an action that compares it whole
/// anyway.
bool examine_desc_file(int directory, const desc_names &names, bool presume_text,
                       desc_examination &examination, desc_result &result);

#endif
