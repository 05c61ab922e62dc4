#ifndef DESC_CONVERT_REPLACE_H
#define DESC_CONVERT_REPLACE_H

// Name changes in a directory that other programs may write meanwhile: the
// one guarded replace, which looks at both names, acts, and looks at both
// again, and the one guarded removal, which removes a file only where its
// bytes are kept under another name. Every rename and removal of an action
// and of its undo goes through them. Nothing here knows what files hold.

#include <sys/stat.h>

#include "names.h"
#include "outcome.h"

// A file as the action last saw it under a name.
struct seen_file {
    bool present = false;
    struct stat status {};
    int held = -1; // the file, held open: its bytes tell it where its inode is new
};

// How closely a look compares: the same file, whatever was written to it
// (one the action made itself); by what any write changes too (size and
// modification time); or by the change time as well, which an edit that
// puts the modification time back still moves. So does a rename of the
// action's own, so the last look before acting is the only one that asks.
enum class look { same_file, unwritten, unchanged };

/// Whether `name` of `directory` holds `file` (or, where `file` is not
/// present, nothing): by its inode and `how`, or where the file system gave
/// the file a new inode (an overlay copying it up), by its size, time and
/// the bytes of `file.held`. `now` gets what the name holds. A look that
/// fails is told.
answer look_at(int directory, const desc_name &name, const seen_file &file, look how,
               desc_result &result, seen_file *now = nullptr);

/// The same, where anything but that file is a failure: told as `other`
/// on `told`.
bool holds_as_seen(int directory, const desc_name &name, const seen_file &file, look how,
                   const desc_name &told, desc_message other, desc_result &result);

// A rename of a file the action verified under `from` to the name `to`,
// which must hold what the action saw there, or be missing.
struct guarded_rename {
    const desc_name *from;
    seen_file placed;
    const desc_name *to;
    seen_file replaced; // not present: `to` must be missing
    // A free name by which the undo of a plain rename writes the replaced
    // file back, as it has no name left; null where it needs no undo.
    const desc_name *spare;
    desc_message what; // told where the rename fails
    // How the names must hold their files just before: for a last look,
    // unchanged; on the way back, unwritten, as the renames moved their
    // change times.
    look how = look::unchanged;
};

// The names once a guarded rename is done: the file put in place, and what
// came out under `from` (none for a move, nor where a plain rename took the
// replaced file's name: then it is only held, as last seen).
struct renamed {
    bool acted = false; // the names were changed, whatever the looks found after
    seen_file went_in, came_out;
    bool went_in_as_meant = false, came_out_as_seen = false; // as the looks after found them
    bool replaced_written = false;    // a plain rename's replaced file, written in that moment
    const desc_name *other = nullptr; // where the answer is no: the name that holds another file
};

/// Looks last at both names, then exchanges them (or moves `placed` to the
/// missing `to`), then looks at both again. Yes where each holds what was
/// meant. No where another program's file stood in the way: one it put
/// under `to` before the act came out and goes back there, where both names
/// still hold what the look after saw; one it put there after the act stays.
/// Either way only the action's own files are moved, and `done.other` names
/// the name that holds another file. A file system that refuses renameat2's
/// flags gets the looks just before a plain rename, whose undo must write the
/// replaced file back. Failures are told.
answer rename_as_seen(int directory, const guarded_rename &rename, desc_result &result,
                      renamed &done);

/// Whether a rename needs its way back where the action fails: it acted,
/// and no other program's file stood in its way, or a plain rename's
/// replaced file was written as it went, and has its bytes back only so.
bool needs_way_back(answer renamed_as_seen, const renamed &done);

// The name whose file keeps the bytes of a file that goes: a second name of
// that very file (look::same_file), a file that holds them too, compared
// before and unwritten since, or where `by_bytes`, whatever file starts with
// them now, as a copy's source that another program wrote more to.
struct keeper {
    const desc_name *name = nullptr; // none: the file holds no bytes of worth
    seen_file file;
    look how = look::same_file;
    bool by_bytes = false;
};

// A file that goes, only where its bytes stay under another name.
struct guarded_removal {
    const desc_name *name;
    seen_file file;
    look how;       // how `name` must still hold `file`
    keeper kept_by; // where its bytes stay; a file the action made needs none
    // Where it goes before it goes, a free name of the run's: a removal by
    // name would take whatever another program put there in that moment.
    const desc_name *aside;
    const desc_name *told;     // where a write to the file as it went is told
    desc_message what;         // told where the removal fails
    desc_message kept_what;    // told on `name` where it stays, as its bytes are nowhere else
    desc_message written_what; // told on `told` where another program wrote to it
};

/// Removes the file where `name` still holds it and its keeper still keeps
/// its bytes. It is moved aside and looked at there, with its keeper, and
/// only then unlinked: where another program's file took the name, the file
/// was written, or its keeper went in that moment, it goes back, which
/// needs no room. Once unlinked, it is looked at once more through what
/// holds it: where its last name went while its bytes were still to be
/// kept, or another program wrote to it, its bytes are written back under
/// `name` (which needs room). Another program's file under a name is told
/// as other_file_kept, a write as `written_what` on `told`, bytes nowhere
/// else as `kept_what`. Yes where it went, no where it stays, failed where
/// a call failed; every answer but yes is told.
answer remove_as_seen(int directory, const guarded_removal &removal, desc_result &result);

/// The look of remove_as_seen at a file it unlinked, through `held`: once
/// more where another program may have written to it since.
answer look_after_removal(int directory, const guarded_removal &removal, int held,
                          desc_result &result);

/// Writes the bytes of `from` under the missing `name`, with the owner,
/// mode, attributes and times of `from`, and flushes them; the one way back
/// that needs room. They are written as the new file `via` first, or where
/// another program's file holds that name, into an unnamed file. Gives the
/// name the bytes are under: `name`, or `via` where `name` was taken
/// meanwhile; none where they could not be written, errno telling why.
const desc_name *write_back(int directory, int from, const desc_name &via, const desc_name &name);

#endif
