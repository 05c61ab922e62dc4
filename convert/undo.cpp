/*
 * Keeps the steps that undo one database's changes as a stack in a fixed array, and replay takes
 * them from the top down. begin must run first, since the other methods report through the result
 * it points to. Steps point to names rather than copying them, and names are matched by address,
 * so the caller's desc_name objects must outlive the list. take_back hands replay a refused name
 * through left_alone_.
 */
#include "undo.h"

#include <cerrno>

void undo_list::begin(int directory, desc_result &result)
{
    directory_ = directory;
    result_ = &result;
    count_ = 0;
    left_alone_ = nullptr;
}

bool undo_list::add(const undo_step &step)
{
    if (count_ < DESC_UNDO_STEPS_MAX) {
        steps_[count_++] = step;
        return true;
    }
    const desc_name *name = step.kind == undo_kind::remove ? step.removal.name : step.rename.to;
    return fail(*result_, name->message_path, desc_message::too_many_steps);
}

bool undo_list::add_removal(const guarded_removal &removal)
{
    return add({undo_kind::remove, removal, {}});
}

bool undo_list::add_rename_back(const guarded_rename &rename, const renamed &done,
                                desc_message what)
{
    // The two names change places: what went in is now expected under `to`, and what came out is
    // what the way back replaces.
    guarded_rename back = {rename.to, done.went_in, rename.from,    done.came_out,
                           nullptr,   what,         look::unwritten};
    if (!rename.replaced.present || done.came_out.present || rename.spare == nullptr)
        return add({undo_kind::rename_back, {}, back});
    // A plain rename took the replaced file's name: once the file put there
    // is back, the replaced one's bytes fill the name again.
    back.replaced = {};
    // Pushed first because replay runs backwards: the rename back then empties the name before
    // these bytes are written to it.
    return add({undo_kind::write_back,
                {},
                {rename.spare, {}, rename.to, {false, {}, rename.replaced.held}, nullptr, what}}) &&
           add({undo_kind::rename_back, {}, back});
}

void undo_list::forget(const desc_name &name)
{
    // Packs the array in place and keeps the order: of steps A, B, C with B on `name`, C moves to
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

answer undo_list::take_back(const undo_step &step)
{
    const guarded_rename &rename = step.rename;
    renamed done;
    switch (step.kind) {
    case undo_kind::remove:
        return remove_as_seen(directory_, step.removal, *result_);
    case undo_kind::rename_back:
        break;
    case undo_kind::write_back:
        // The name is missing again once the file put there went back.
        switch (look_at(directory_, *rename.to, {}, look::unwritten, *result_)) {
        case answer::yes:
            break;
        case answer::no:
            left_alone_ = rename.to;
            return answer::no;
        case answer::failed:
            return answer::failed;
        }
        // Only an answer equal to `to` counts as success; otherwise errno is read at once for the
        // message.
        if (write_back(directory_, rename.replaced.held, *rename.from, *rename.to) == rename.to)
            return answer::yes;
        fail(*result_, rename.to->message_path, rename.what, errno);
        return answer::failed;
    }
    answer back = rename_as_seen(directory_, rename, *result_, done);
    if (back == answer::no)
        left_alone_ = done.other;
    return back;
}

bool undo_list::replay()
{
    bool all = true;
    for (; count_ > 0; --count_) {
        const undo_step &step = steps_[count_ - 1];
        answer taken = take_back(step);
        // take_back has already run here, so an earlier refusal does not stop later steps from
        // being tried.
        all = all && taken == answer::yes;
        // A removal only leaves its file; names that no longer hold what the
        // steps before expect end the replay.
        if (taken == answer::yes || step.kind == undo_kind::remove)
            continue;
        // Both ways for a rename step to answer no set left_alone_ first; a refused removal does
        // not, and has already gone on above.
        if (taken == answer::no)
            fail(*result_, left_alone_->message_path, desc_message::other_file_kept);
        count_ = 0;
        break;
    }
    return all;
}
