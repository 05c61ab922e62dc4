#include "check.h"

#include <cerrno>

#include "foresee.h"

namespace {

// Where `sized` is false, the text is taken at its largest, TEXT_LINE_MAX
// bytes a record, and its fields are read only where a line feed may stand.
bool check_conversion(desc_plan &plan, const work_place &place, bool sized, room_taken &taken)
{
    conversion_steps steps = conversion_steps_of(plan.examination.situation);
    if (!steps.converts)
        return !removes_leftovers(plan.action, plan.examination.situation) ||
               foresee_leftovers(plan.directory, place, plan.names, plan.examination, plan.result);
    pass_file source = source_of(plan);
    pass_targets to;
    to.sizes = sized;
    off_t text_size = 0;
    if (source.fd >= 0 && !convert_all_records(source, to, text_size, plan.result))
        return false;
    if (source.fd >= 0 && !sized)
        text_size = off_t(text_size_max(size_t(source.status->st_size)));
    return foresee_conversion(plan.directory, place, plan.names, plan.examination, source.status,
                              steps.backup != backup_plan::none, text_size, taken, plan.result);
}

bool check_revert(desc_plan &plan, const work_place &place)
{
    switch (revert_step_of(plan.examination.situation)) {
    case revert_step::put_back:
    case revert_step::finish:
        return foresee_leftovers(plan.directory, place, plan.names, plan.examination,
                                 plan.result) &&
               foresee_revert(plan.directory, place, plan.names, plan.examination, plan.result);
    case revert_step::nothing:
        return foresee_leftovers(plan.directory, place, plan.names, plan.examination, plan.result);
    case revert_step::refused:
        break;
    }
    return true;
}

bool check_all(desc_plan *plans, size_t count, const work_place &place, bool sized)
{
    room_taken taken = room_before_databases(plans[0].directory, place);
    bool all = true;
    for (size_t i = 0; i < count; ++i) {
        desc_plan &plan = plans[i];
        bool would =
            plan.result.failures == 0 &&
            (plan.action == desc_action::revert ? check_revert(plan, place)
                                                : check_conversion(plan, place, sized, taken));
        all = would && all;
    }
    return all;
}

// Whether a failure told is a lack of room.
bool fails_for_room(const desc_result &result)
{
    for (int i = 0; i < result.failures && i < DESC_FAILURES_MAX; ++i)
        if (result.failure[i].error == ENOSPC)
            return true;
    return false;
}

} // namespace

bool check_desc_files(desc_plan *plans, size_t count, const work_place &place)
{
    if (count == 0)
        return true;
    // A text takes no more room than at its largest, so where the room
    // suffices for that, it suffices for the text's own size, which is then
    // not counted: that is most of a check's time. Where room is short, the
    // check is made again with the sizes counted, to tell what the run meets.
    // Only a plan that failed nothing before is checked, so only its
    // failures are the check's.
    bool checked[DESC_FILES_MAX];
    for (size_t i = 0; i < count; ++i)
        checked[i] = plans[i].result.failures == 0;
    bool all = check_all(plans, count, place, false), short_of_room = false;
    for (size_t i = 0; i < count; ++i)
        short_of_room = short_of_room || (checked[i] && fails_for_room(plans[i].result));
    if (!short_of_room)
        return all;
    for (size_t i = 0; i < count; ++i)
        if (checked[i])
            plans[i].result.failures = plans[i].result.untold = 0;
    return check_all(plans, count, place, true);
}
