/*
 * Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT from hold() until the object is destroyed; one sent
 * meanwhile stays pending. A failure is kept in error_, for held() to report later.
 */
#include "signals.h"

#include <cerrno>

void termination_held::hold()
{
    sigset_t termination;
    bool made = sigemptyset(&termination) == 0 && sigaddset(&termination, SIGINT) == 0 &&
                sigaddset(&termination, SIGTERM) == 0 && sigaddset(&termination, SIGHUP) == 0 &&
                sigaddset(&termination, SIGQUIT) == 0;
    error_ = !made ? EINVAL : ::sigprocmask(SIG_BLOCK, &termination, &before_) == 0 ? 0 : errno;
    holding_ = error_ == 0;
}

// Restoring a mask that was valid when saved cannot fail.
termination_held::~termination_held()
{
    // before_ is filled only by a successful block, so nothing else may be restored.
    if (holding_)
        (void)::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

bool termination_held::held(desc_result &result, const desc_name &file) const
{
    return error_ == 0 ||
           fail(result, file.message_path, desc_message::cannot_hold_signals, error_);
}
