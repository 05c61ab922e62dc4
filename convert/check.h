#ifndef DESC_CONVERT_CHECK_H
#define DESC_CONVERT_CHECK_H

// The dry run of a conversion: what a run would do to a database, told
// without a change. Nothing here prints.

#include <cstddef>

#include "convert.h"

/// Tells in each plan's result what a run would do, or why it would fail,
/// reading where it must and changing nothing. The room the databases take
/// is counted together, as the run takes it.
void check_desc_files(desc_plan *plans, size_t count);

#endif
