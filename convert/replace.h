#ifndef DESC_CONVERT_REPLACE_H
#define DESC_CONVERT_REPLACE_H

// The guarded steps, through which every rename and removal of an action
// and of its undo goes, in a directory that other programs may write
// meanwhile: each looks at the names it acts on just before, acts, and
// looks again, and moves only the action's own files. A step answers
// whether it succeeded; where it did not, it has told why. Nothing here
// knows what the files hold.

#include <sys/stat.h>

#include "names.h"
#include "outcome.h"

class undo_list;

// A file as the action last saw it under a name.
struct seen_file {
    bool present = false;
    struct stat status {};
    int held = -1; // the file, held open: its bytes tell it where its inode is new
};

// How closely a look compares: the same file, whatever was written to it
// (one the action made itself); by what any write changes too (size and
// modification time); or by the change time as well, which an edit that
// puts the modification time back still moves. So does a rename, so only
// the last look before a file's first rename asks it.
enum class sameness { same_file, unwritten, unchanged };

// Where one database's steps act: the work directory, the database's names
// (its aside name among them), the result that takes their failures, and
// the undo list that each step of the action adds its way back to; none
// for the steps of an undo.
struct step_place {
    int directory;
    const desc_names &names;
    desc_result &result;
    undo_list *undo;
};

/// A look: whether `name` holds `file` (or, where `file` is not present,
/// nothing), by its inode and `how`, or where the file system gave the file
/// a new inode (an overlay copying it up), by its size, time and the bytes
/// of `file.held`. `now` gets what the name holds. A look that fails is
/// told.
answer look_at(const step_place &at, const desc_name &name, const seen_file &file, sameness how,
               seen_file *now = nullptr);

/// The same, where anything but that file is told as the database changed.
bool holds_as_seen(const step_place &at, const desc_name &name, const seen_file &file,
                   sameness how);

// What a rename tells: where the act fails, where its way back fails, where
// the replaced file is written back, and where another program's file is in
// the way (`changed` is told of the database, anything else of that name).
struct rename_words {
    desc_message fails, back, kept, other;
};

/// What the same rename the other way tells: another program's file in the
/// way is kept, wherever it is.
rename_words backward(const rename_words &words);

// A rename of the file the action verified under `from` to the name `to`,
// which must hold what the action saw there, or be missing.
struct guarded_rename {
    const desc_name *from;
    seen_file placed;
    const desc_name *to;
    seen_file replaced; // not present: `to` must be missing
    rename_words words;
    // How the names must hold their files just before: for a last look,
    // unchanged; on the way back, unwritten, as the renames moved their
    // change times.
    sameness how = sameness::unchanged;
};

// Where a guarded rename left the action's files, as its looks after the
// act saw them.
struct renamed {
    seen_file went_in;  // under `to`
    seen_file came_out; // under `from`; after a plain rename, the replaced file, held but
                        // without a name
    const desc_name *in_the_way = nullptr; // the name that holds another program's file
};

/// Looks last at both names, exchanges them (or moves `placed` to the
/// missing `to`), and looks at both again. Where each holds what was meant,
/// it adds the way back to the undo list and succeeds. Where another
/// program's file stands in the way, only the action's files move: a file
/// that program put under a name before the act, whose place the action's
/// file had lost by then, goes back under that name; one it put there after
/// the act stays, and `done` tells which of the action's files are still
/// where the act put them. A file system that refuses renameat2's flags
/// gets a plain rename, whose replaced file, where it has no name left, is
/// written back. Tells its failure.
bool rename_as_seen(const step_place &at, const guarded_rename &rename, renamed &done);

// The name whose file keeps the bytes of a file that goes: a second name of
// that very file (sameness::same_file), a file that holds them too,
// compared before and unwritten since, or where `by_bytes`, whatever file
// starts with them now, as a copy's source that another program wrote more
// to.
struct keeper {
    const desc_name *name = nullptr; // none: the file holds no bytes of worth
    seen_file file;
    sameness how = sameness::same_file;
    bool by_bytes = false;
};

// What a removal tells: where it fails, where the file stays as its bytes
// are nowhere else, and where it stays as it was written since it was seen.
struct removal_words {
    desc_message fails, kept, written;
};

// A file that goes, only where its bytes stay under another name.
struct guarded_removal {
    const desc_name *name;
    seen_file file;
    sameness how;   // how `name` must still hold `file`
    keeper kept_by; // where its bytes stay; a file the action made needs none
    removal_words words;
    const desc_name *told_written = nullptr; // where `written` is told; none: `name`
};

/// Removes the file where `name` still holds it and its keeper still keeps
/// its bytes. It moves to the aside name, is looked at there with its
/// keeper, and only then unlinked; where it is not the file looked at, or
/// its bytes are no longer kept, it goes back under its name. Where that
/// move is refused for room (a file system may need a block to add a name)
/// or by a file system that knows no RENAME_NOREPLACE, the look at the name
/// itself is the call just before its unlink. Needs no room. Tells its
/// failure: another program's file under the name as other_file_kept.
bool remove_as_seen(const step_place &at, const guarded_removal &removal);

/// Writes the bytes of the file `from` holds under the missing `name`, with
/// its owner, mode, attributes and times, flushed: the one way back that
/// needs room. They wait under the aside name until they are whole; where
/// `name` is taken meanwhile, they stay there, told as `kept`. Tells its
/// failure as `fails`.
bool write_back(const step_place &at, int from, const desc_name &name, desc_message fails,
                desc_message kept);

#endif
