#ifndef DESC_CONVERT_REPLACE_H
#define DESC_CONVERT_REPLACE_H

// Name changes in a directory that other programs may write meanwhile: a
// replace that is its own last look and looks at both names after it, and
// the list of steps that undo what an action changed, each of which looks
// before it acts. Nothing here knows what the files hold.

#include <cstddef>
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

enum class name_holds {
    that_file, // the file looked for, or nothing where it was missing
    another,   // something else, or nothing where it was there
    unknown,   // the look failed, and told why
};

/// What `name` of `directory` holds against `file`: by its inode and `how`,
/// or where the file system gave the file a new inode (an overlay copying it
/// up), by its size, time and the bytes of `file.held`. `now` gets the
/// status seen, where there is one.
name_holds look_at(int directory, const desc_name &name, const seen_file &file, look how,
                   desc_result &result, struct stat *now = nullptr);

enum class undo_kind {
    remove,        // unlink `side`, a file (or a name) the action made
    rename_back,   // rename `side` back to the missing `other`
    exchange_back, // exchange `side` and `other` back
    write_back,    // write the bytes of `fd` under the missing `side` by way
                   // of the free name `other`, as the file that had the name
                   // has no name left (a plain rename replaced it)
};

// A name an undo step acts on, and the file it must still hold for the step
// to be taken: a file the action made by its inode; one it renamed by what
// any write changes as well.
struct undo_side {
    const desc_name *name = nullptr;
    struct stat holds {};
};

struct undo_step {
    undo_kind kind;
    undo_side side, other;
    // write_back: the replaced file; remove: the file, where its bytes tell
    // it. Not owned, open until the list is done.
    int fd = -1;
    desc_message what = desc_message::cannot_put_back_old; // told where the step fails
};

// The steps that undo what an action did to one database, told into that
// database's result.
class undo_list {
public:
    undo_list() = default;
    undo_list(const undo_list &) = delete;
    undo_list &operator=(const undo_list &) = delete;

    /// An empty list for the database whose files are in `directory`.
    void start(int directory, desc_result &result);
    int directory() const { return directory_; }
    desc_result &result() const { return *result_; }

    /// Records how to take a step back; false, told, where there is no room.
    bool add(const undo_step &step);
    /// The steps on `name` need no undoing: what they made stays.
    void forget(const desc_name &name);
    /// Takes every step back, the last first. A step whose names no longer
    /// hold what the action put there is left alone, as another program's
    /// file now stands there: that is told (other_file_kept), and ends the
    /// replay, as does a failed rename. False where any step was not taken.
    bool replay();
    /// The name whose file made the replay stop, or null.
    const desc_name *left_alone() const { return left_alone_; }
    bool empty() const { return count_ == 0; }

private:
    int directory_ = -1;
    desc_result *result_ = nullptr;
    undo_step steps_[DESC_UNDO_STEPS_MAX];
    size_t count_ = 0;
    const desc_name *left_alone_ = nullptr;
};

// A rename that must find both names as the action saw them.
struct guarded_rename {
    const desc_name *from; // the name of the file put in place
    seen_file placed;      // that file
    const desc_name *to;   // the name it takes
    seen_file replaced;    // what the action saw there; not present: missing
    const desc_name *told; // the name a change is told on: the database's
    // A free name by which a plain rename's undo writes the replaced file
    // back; null where the replaced file needs no undo.
    const desc_name *spare;
    desc_message what;      // told where the rename fails
    desc_message undo_what; // told where taking it back fails
};

/// Puts `placed` under `to` where `to` still holds `replaced`, and adds the
/// step that undoes it. A missing name must stay missing until the rename; a
/// name that is there is exchanged with `from`. Then both names are looked
/// at: `to` must hold `placed`, and what came out under `from` must be
/// `replaced`; otherwise they are exchanged back, and it fails with
/// `changed` on `told`. A file system that refuses both flags looks just before a
/// plain rename. `came_out` gets what `from` holds now.
bool replace_as_seen(const guarded_rename &rename, undo_list &undo, seen_file &came_out);

/// Removes `name` where it still holds `file` (as examined, or as the
/// action left it), looked at `how`; another program's file is left alone
/// and told as other_file_kept, or as `changed_what` where that is given.
bool remove_as_seen(int directory, const desc_name &name, const seen_file &file, look how,
                    desc_message what, desc_result &result,
                    desc_message changed_what = desc_message::other_file_kept);

#endif
