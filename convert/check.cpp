#include "check.h"

#include "foresee.h"

namespace {

bool check_conversion(desc_plan &plan, const work_place &place, room_taken &taken)
{
    conversion_steps steps = conversion_steps_of(plan.examination.situation);
    if (!steps.converts)
        return !removes_leftovers(plan.action, plan.examination.situation) ||
               foresee_leftovers(plan.directory, place, plan.names, plan.examination, plan.result);
    pass_file source = source_of(plan);
    off_t text_size = 0;
    return (source.fd < 0 || convert_all_records(source, {}, text_size, plan.result)) &&
           foresee_conversion(plan.directory, place, plan.names, plan.examination, source.status,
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

} // namespace

bool check_desc_files(desc_plan *plans, size_t count)
{
    if (count == 0)
        return true;
    work_place place = place_of(plans[0].directory);
    room_taken taken = room_before_databases(plans[0].directory, place);
    bool all = true;
    for (size_t i = 0; i < count; ++i) {
        desc_plan &plan = plans[i];
        bool would = plan.result.failures == 0 &&
                     (plan.action == desc_action::revert ? check_revert(plan, place)
                                                         : check_conversion(plan, place, taken));
        all = would && all;
    }
    return all;
}
