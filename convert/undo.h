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
    guarded_rename rename;   // rename_back; for a write back, `to` is the name, `replaced.held`
                             // the bytes, `words` what it tells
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

    /// An empty list for the database whose steps act at `at`.
    void begin(const step_place &at);

    /// Records that the file of `removal` goes, where the action fails;
    /// false, told, where there is no room.
    bool add_removal(const guarded_removal &removal);
    /// Records the rename `back`, the way back of a guarded rename.
    bool add_rename_back(const guarded_rename &back);
    /// Records that the bytes `held` holds fill `name` again, once the
    /// rename recorded next has taken its file back.
    bool add_write_back(int held, const desc_name &name, const rename_words &words);
    /// The steps on `name` need no undoing: what they made stays, or left.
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
    /// The name that holds the other program's file that ended the replay,
    /// or null.
    const desc_name *left_alone() const { return left_alone_; }

private:
    bool add(const undo_step &step);
    bool take_back(const step_place &at, const undo_step &step);

    int directory_ = -1;
    const desc_names *names_ = nullptr;
    desc_result *result_ = nullptr;
    undo_step steps_[DESC_UNDO_STEPS_MAX];
    size_t count_ = 0;
    const desc_name *left_alone_ = nullptr;
};

#endif
