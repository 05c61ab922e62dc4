#ifndef DESC_CONVERT_UNDO_H
#define DESC_CONVERT_UNDO_H

// The steps that take back what an action changed, each taken by the same
// guarded rename or removal as the action's own: a name that no longer
// holds what the action put there is left as it stands.

#include <cstddef>

#include "outcome.h"
#include "replace.h"

enum class undo_kind {
    remove,      // a file the action made, or a second name it gave a file
    rename_back, // a guarded rename, the other way
    write_back,  // the replaced file's bytes, under the name a plain rename took
};

struct undo_step {
    undo_kind kind;
    guarded_removal removal; // remove
    guarded_rename rename;   // rename_back: the way back; write_back: `from` is the spare
                             // and `to` the name, `replaced.held` the bytes
};

// Room for every step that undoing one database takes.
enum { DESC_UNDO_STEPS_MAX = 4 };

// The steps that undo what an action did to one database, told into that
// database's result.
class undo_list {
public:
    undo_list() = default;
    undo_list(const undo_list &) = delete;
    undo_list &operator=(const undo_list &) = delete;

    /// An empty list for the database whose files are in `directory`.
    void begin(int directory, desc_result &result);

    /// Records that the file of `removal` goes, where the action fails;
    /// false, told, where there is no room.
    bool add_removal(const guarded_removal &removal);
    /// Records the way back of `rename`, from where `done` left the names,
    /// told as `what` where it fails: the same rename the other way, and for a
    /// plain rename, the replaced file's bytes written back.
    bool add_rename_back(const guarded_rename &rename, const renamed &done, desc_message what);
    /// The steps on `name` need no undoing: what they made stays.
    void forget(const desc_name &name);
    /// The file a rename back finds under `name` is as `now`: another program
    /// wrote to it, and it goes back as it is.
    void note_written(const desc_name &name, const struct stat &now);
    /// Takes every step back, the last first. A removal that finds another
    /// file, or bytes found nowhere else, leaves it; a rename back that finds
    /// another program's file leaves both names and ends the replay, as does
    /// a failure: what later steps expect is then no longer there. False
    /// where any step was not taken.
    bool replay();
    /// The name whose file ended the replay, or null.
    const desc_name *left_alone() const { return left_alone_; }

private:
    bool add(const undo_step &step);
    answer take_back(const undo_step &step);

    int directory_ = -1;
    desc_result *result_ = nullptr;
    undo_step steps_[DESC_UNDO_STEPS_MAX];
    size_t count_ = 0;
    const desc_name *left_alone_ = nullptr;
};

#endif
