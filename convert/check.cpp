#include "check.h"

#include "foresee.h"
#include "messages.h"

void check_desc_file(desc_plan &plan)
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
                       steps.backup != backup_plan::none, text_size, plan.result);
}
