#ifndef DESC_CONVERT_EXAMINE_H
#define DESC_CONVERT_EXAMINE_H

// What the database and its backup are before anything is changed: the one
// examination that the run, the check and the revert act on.

#include <sys/stat.h>

#include "names.h"
#include "outcome.h"
#include "pass.h"
#include "replace.h"
#include "safe_files.h"

// A file under the temporary or the copy name, or under the aside name of a
// killed run, as a run killed on its way leaves them. It may go only where
// its bytes are kept under another name: a second name of the database or
// the backup, the start of one's bytes, or the start of one's text.
// Anything else is not the run's to remove.
struct desc_leftover {
    const desc_name *name = nullptr; // none: no name it could be under
    desc_message fails = desc_message::cannot_remove_leftover_temp; // where its removal fails
    bool present = false;
    struct stat status {};
    fd_holder held;   // open where it is a regular file
    bool own = false; // its bytes are kept, or it holds none: it may go
    keeper kept_by;   // where they are kept, and how that name must still hold its file
};

// The leftovers, in the order a run removes them: the aside name's first,
// as the others go by way of the run's own.
enum { LEFT_ASIDE, LEFT_TEMP, LEFT_COPY, DESC_LEFTOVERS };

struct desc_examination {
    desc_situation situation = desc_situation::not_convertible;
    bool has_database = false;
    fd_holder database; // open where it is a regular file
    struct stat database_status {};
    read_start database_start; // its first piece, as read
    bool has_backup = false;   // something has the backup name
    fd_holder backup;          // open where the action reads it
    struct stat backup_status {};
    desc_leftover leftovers[DESC_LEFTOVERS];
    bool text_presumed = false; // a text told by its start alone, not read to its end

    const desc_leftover &temp() const { return leftovers[LEFT_TEMP]; }
};

/// Opens a file of the work directory to read; it must be a regular file, so
/// that a FIFO cannot block the run and a symbolic link is not followed.
/// With `present` given, a missing file is no failure and is told there.
fd_holder open_regular(int directory, const desc_name &file, struct stat &status, bool *present,
                       desc_result &result);

/// Finds the database's situation, and whose bytes any leftover holds,
/// from what the read of the directory listed; where it is not_convertible,
/// `result` holds the reason. With `presume_text`, a database whose start
/// holds no NUL is taken for text unread beyond it (`text_presumed`), for an
/// action that compares it whole anyway. The database's first piece is
/// read into `room`, where the pass that follows takes it.
bool examine_desc_file(int directory, const desc_names &names, const desc_listing &listing,
                       bool presume_text, char (&room)[PASS_PIECE], desc_examination &examination,
                       desc_result &result);

#endif
