/*
 * Appends failures to a fixed array in the order told, so the step that failed stays ahead of
 * those met undoing it.
 */
#include "outcome.h"

#include <cstdio>

bool fail(desc_result &result, const char *path, desc_message what, int error,
          unsigned long long record)
{
    if (result.failures == DESC_FAILURES_MAX) {
        ++result.untold;
        return false;
    }
    desc_failure &failure = result.failure[result.failures++];
    // A longer path is cut to fit, still NUL-terminated.
    std::snprintf(failure.path, sizeof failure.path, "%s", path);
    failure.what = what;
    failure.error = error;
    failure.record = record;
    return false;
}
