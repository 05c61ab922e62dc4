#ifndef DESC_CONVERT_CHECK_H
#define DESC_CONVERT_CHECK_H

// The dry run of a conversion: what a run would do to a database, told
// without a change. Nothing here prints.

#include "convert.h"

/// Tells in the plan's result what a run would do, or why it would fail,
/// reading where it must and changing nothing.
void check_desc_file(desc_plan &plan);

#endif
