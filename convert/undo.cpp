/*
 * Keeps the way back from what an action did to one database, as a short list of steps replayed
 * last in, first out. The list holds pointers to the names and result of the place it begins at,
 * so both must outlive it. Steps go in in the order of the changes they undo, may be dropped or
 * amended while the action goes on, and are used up by the replay, which tells failures into that
 * same result. Names are matched by address, so callers must pass the same desc_name objects
 * throughout.
 */
#include "undo.h"

void undo_list::begin(const step_place &at)
{
    directory_ = at.directory;
    names_ = &at.names;
    result_ = &at.result;
    count_ = 0;
    left_alone_ = nullptr;
}

bool undo_list::add(const undo_step &step)
{
    if (count_ < DESC_UNDO_STEPS_MAX) {
        steps_[count_++] = step;
        return true;
    }
    // A write back fills `rename.to` as a rename back does, so both kinds take the message's path
    // from there.
    const desc_name *name = step.kind == undo_kind::remove ? step.removal.name : step.rename.to;
    return fail(*result_, name->message_path, desc_message::too_many_steps);
}

bool undo_list::add_removal(const guarded_removal &removal)
{
    return add({undo_kind::remove, removal, {}});
}

bool undo_list::add_rename_back(const guarded_rename &back)
{
    return add({undo_kind::rename_back, {}, back});
}

bool undo_list::add_write_back(int held, const desc_name &name, const rename_words &words)
{
    return add({undo_kind::write_back, {}, {nullptr, {}, &name, {false, {}, held}, words}});
}

void undo_list::forget(const desc_name &name)
{
    // Closes the gaps in place and keeps the order: of steps A, B, C with B on `name`, C moves to
    // slot 1 and the count becomes 2.
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
        const undo_step &step = steps_[i];
        bool on_name = step.kind == undo_kind::remove
                           ? step.removal.name == &name
                           : step.rename.from == &name || step.rename.to == &name;
        if (!on_name)
            steps_[kept++] = step;
    }
    count_ = kept;
}

void undo_list::note_written(const desc_name &name, const struct stat &now)
{
    for (size_t i = 0; i < count_; ++i)
        if (steps_[i].kind == undo_kind::rename_back && steps_[i].rename.to == &name)
            steps_[i].rename.replaced.status = now;
}

bool undo_list::take_back(const step_place &at, const undo_step &step)
{
    const guarded_rename &rename = step.rename;
    renamed done;
    switch (step.kind) {
    case undo_kind::remove:
        return remove_as_seen(at, step.removal);
    case undo_kind::rename_back:
        if (rename_as_seen(at, rename, done))
            return true;
        left_alone_ = done.in_the_way;
        return false;
    case undo_kind::write_back:
        // The name is missing again once the file put there went back.
        switch (look_at(at, *rename.to, {}, sameness::unwritten)) {
        case answer::yes:
            break;
        case answer::no:
            left_alone_ = rename.to;
            return fail(at.result, rename.to->message_path, desc_message::other_file_kept);
        case answer::failed:
            return false;
        }
        return write_back(at, rename.replaced.held, *rename.to, rename.words.fails,
                          rename.words.kept);
    }
    return false;
}

bool undo_list::replay()
{
    const step_place at = {directory_, *names_, *result_, nullptr};
    bool all = true;
    for (; count_ > 0; --count_) {
        const undo_step &step = steps_[count_ - 1];
        bool taken = take_back(at, step);
        all = all && taken;
        // A removal only leaves its file; names that no longer hold what the
        // steps before expect end the replay.
        if (!taken && step.kind != undo_kind::remove) {
            // Drops the steps still waiting, so that a second replay finds an empty list and does
            // not try them.
            count_ = 0;
            break;
        }
    }
    return all;
}
