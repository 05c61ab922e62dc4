#ifndef DESC_CONVERT_SIGNALS_H
#define DESC_CONVERT_SIGNALS_H

// Termination signals wait while the files change, so that a stopped run
// leaves each database as it should be; they act once the holder is gone.

#include <csignal>

#include "names.h"
#include "outcome.h"

class termination_held {
public:
    termination_held() = default;
    ~termination_held();
    termination_held(const termination_held &) = delete;
    termination_held &operator=(const termination_held &) = delete;

    /// Holds them off until the holder is gone.
    void hold();
    /// Whether they wait; where they cannot, `result` is told for `file`.
    bool held(desc_result &result, const desc_name &file) const;

private:
    sigset_t before_{};
    bool holding_ = false;
    int error_ = 0;
};

#endif
