#ifndef DESC_CONVERT_CONVERT_H
#define DESC_CONVERT_CONVERT_H

// Conversion of the hardware-address description databases of one work
// directory, in place, from the old array of 78-byte records to text lines
// "address:description", keeping each old file beside it with "-1.3.0"
// appended. Nothing here prints.

#include <cstddef>

#include "plan.h"

/// Converts each database of `plans`, each planned, sharing the flushes to
/// disk between them; the caller holds termination signals off meanwhile. On success a
/// database holds the text (or already did) and its old bytes are under the
/// backup name; on failure it is as it was, and nothing of the run is left
/// behind, except where the failure says what stands where. False where any
/// failed.
bool convert_desc_files(desc_plan *const *plans, size_t count);

#endif
