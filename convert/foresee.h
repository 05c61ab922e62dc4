#ifndef DESC_CONVERT_FORESEE_H
#define DESC_CONVERT_FORESEE_H

// What the write side of a run would meet, told before it is met: the
// file system, the flags and permissions of the files, an owner that cannot
// be given, and room.

#include <sys/types.h>

#include "names.h"
#include "outcome.h"

struct desc_examination;

/// Whether a run that may change files could take the lock: false, with
/// the failure it would meet, where it could not create the lock file.
bool foresee_locking(int directory, const char *lock_path, desc_failure &failure);

/// Adds to `result` the failure, in the run's own words, that the first
/// write step of a conversion of `text_size` bytes would meet; nothing where
/// none can be foreseen. `source` is the examined status of the file the old
/// bytes come from, none for a database made from nothing; `makes_backup`:
/// the run would make a new backup.
void foresee_conversion(int directory, const desc_names &names, const desc_examination &examination,
                        const struct stat *source, bool makes_backup, off_t text_size,
                        desc_result &result);

/// The same for a revert: the failure its renames would meet.
void foresee_revert(int directory, const desc_names &names, const desc_examination &examination,
                    desc_result &result);

#endif
