#include "check.h"

#include "foresee.h"
#include "messages.h"

namespace {

void check_desc_file(desc_plan &plan, room_taken &taken)
{
    const desc_examination &examination = plan.examination;
    conversion_steps steps = conversion_steps_of(examination.situation);
    if (steps.backup_taken)
        add_failure(plan.result, plan.names.backup.message_path, desc_message::backup_taken, 0);
    if (!steps.converts)
        return;
    pass_file source = source_of(plan);
    off_t text_size = 0;
    if (source.fd >= 0 && !convert_all_records(source, {}, text_size, plan.result))
        return;
    foresee_conversion(plan.directory, plan.names, examination, source.status,
                       steps.backup != backup_plan::none, text_size, taken, plan.result);
}

} // namespace

void check_desc_files(desc_plan *plans, size_t count)
{
    if (count == 0)
        return;
    room_taken taken = room_before_databases(plans[0].directory);
    for (size_t i = 0; i < count; ++i)
        check_desc_file(plans[i], taken);
}
