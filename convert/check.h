#ifndef DESC_CONVERT_CHECK_H
#define DESC_CONVERT_CHECK_H

// The dry run of a conversion or a revert: what the action would do to a
// database, told without a change. Nothing here prints.

#include <cstddef>

#include "foresee.h"
#include "plan.h"

/// Tells in each plan's result why its action would fail, where it would,
/// reading where it must and changing nothing: a conversion's records are
/// counted, and the room the databases take is counted together, as the run
/// takes it, in `place`, the work directory as place_of saw it. False where
/// any would fail.
bool check_desc_files(desc_plan *const *plans, size_t count, const work_place &place);

#endif
