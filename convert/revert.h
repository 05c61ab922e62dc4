#ifndef DESC_CONVERT_REVERT_H
#define DESC_CONVERT_REVERT_H

// The way back, for a downgrade: each backup goes back under its database's
// name, where the plan verified that the text is exactly what converting the
// backup gives, and either both databases are reverted or neither. Nothing
// here prints.

#include <cstddef>

#include "plan.h"

/// Gives each database of `plans` its old file back from the backup, where
/// `all_planned` says every database could be planned. Where any one
/// cannot be, every one is left as it was: undone by exchanging the names
/// back, which needs no room, or where the file system refuses the
/// exchange, by writing the replaced text back, which does. The caller
/// holds termination signals off meanwhile. False where any failed.
bool revert_desc_files(desc_plan *const *plans, size_t count, bool all_planned);

#endif
