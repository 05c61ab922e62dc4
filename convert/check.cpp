#include "check.h"

#include <cerrno>

#include "foresee.h"

namespace {

// Where `sized` is false, the text is taken at its largest, TEXT_LINE_MAX
// bytes a record, and its fields are read only where a line feed may stand.
bool check_conversion(desc_plan &plan, const work_place &place, bool sized, room_taken &taken,
                      desc_result &result)
{
    conversion_steps steps = row_of(plan.examination.situation).convert;
    if (steps.kind != conversion_kind::converts)
        return !steps.tidies || foresee_leftovers(plan.directory, place, plan.examination, result);
    pass_file source = source_of(plan);
    pass_targets to;
    to.sizes = sized;
    off_t text_size = 0;
    if (source.fd >= 0 && !convert_all_records(source, to, text_size, result))
        return false;
    if (source.fd >= 0 && !sized)
        text_size = off_t(text_size_max(size_t(source.status->st_size)));
    return foresee_conversion(plan.directory, place, plan.names, plan.examination, source.status,
                              steps.backup != backup_plan::none, text_size, taken, result);
}

bool check_revert(desc_plan &plan, const work_place &place, desc_result &result)
{
    switch (row_of(plan.examination.situation).revert) {
    case revert_step::put_back:
    case revert_step::finish:
        return foresee_leftovers(plan.directory, place, plan.examination, result) &&
               foresee_revert(plan.directory, place, plan.names, plan.examination, result);
    case revert_step::nothing:
        return foresee_leftovers(plan.directory, place, plan.examination, result);
    case revert_step::refused:
        break;
    }
    return true;
}

// Each plan, its failure told in results[i].
bool check_all(desc_plan *const *plans, size_t count, const work_place &place, bool sized,
               desc_result *const *results)
{
    room_taken taken = room_before_databases(place);
    bool all = true;
    for (size_t i = 0; i < count; ++i) {
        desc_plan &plan = *plans[i];
        bool would = plan.action == desc_action::revert
                         ? check_revert(plan, place, *results[i])
                         : check_conversion(plan, place, sized, taken, *results[i]);
        all = would && all;
    }
    return all;
}

// Whether the first failure told is a lack of room, or a file-size limit.
bool fails_for_size(const desc_result &result)
{
    return result.failures > 0 &&
           (result.failure[0].error == ENOSPC || result.failure[0].error == EFBIG);
}

// The checks at the texts' largest, off the stack, which may be small.
desc_result at_largest[DESC_FILES_MAX];

// Tells `to` each failure `from` holds; only those, as a result is large.
void tell_failures(const desc_result &from, desc_result &to)
{
    for (int i = 0; i < from.failures; ++i) {
        const desc_failure &failure = from.failure[i];
        fail(to, failure.path, failure.what, failure.error, failure.record);
    }
    to.untold += from.untold;
}

} // namespace

bool check_desc_files(desc_plan *const *plans, size_t count, const work_place &place)
{
    if (count == 0)
        return true;
    // A text takes no more room than at its largest, so where the room and
    // the file-size limit suffice for that, they suffice for the text's own
    // size, which is then not counted: that is most of a check's time. Where
    // either is short, the check is made again with the sizes counted, to
    // tell what the run meets.
    desc_result *largest[DESC_FILES_MAX], *own[DESC_FILES_MAX];
    for (size_t i = 0; i < count; ++i) {
        at_largest[i].failures = at_largest[i].untold = 0;
        largest[i] = &at_largest[i];
        own[i] = &plans[i]->result;
    }
    bool all = check_all(plans, count, place, false, largest);
    bool short_of_room = false;
    for (size_t i = 0; i < count; ++i)
        short_of_room = short_of_room || fails_for_size(at_largest[i]);
    if (short_of_room)
        return check_all(plans, count, place, true, own);
    for (size_t i = 0; i < count; ++i)
        tell_failures(at_largest[i], plans[i]->result);
    return all;
}
