#include "outcome.h"

#include <cstdio>

void record_failure(desc_failure &failure, const char *path, const char *what, int error,
                    unsigned long long record)
{
    std::snprintf(failure.path, sizeof failure.path, "%s", path);
    failure.what = what;
    failure.error = error;
    failure.record = record;
}

void add_failure(desc_result &result, const char *path, const char *what, int error,
                 unsigned long long record)
{
    if (result.failures == DESC_FAILURES_MAX) {
        ++result.untold;
        return;
    }
    record_failure(result.failure[result.failures++], path, what, error, record);
}
