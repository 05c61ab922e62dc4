#include "signals.h"

#include <cerrno>
#include <pthread.h>

#include "messages.h"

// The mask of the calling thread alone: a second worker of a pass, made
// while it is held, inherits it.
termination_held::termination_held()
{
    sigset_t termination;
    error_ = sigemptyset(&termination) == 0 && sigaddset(&termination, SIGINT) == 0 &&
                     sigaddset(&termination, SIGTERM) == 0 &&
                     sigaddset(&termination, SIGHUP) == 0 && sigaddset(&termination, SIGQUIT) == 0
                 ? ::pthread_sigmask(SIG_BLOCK, &termination, &before_)
                 : EINVAL;
}

// Restoring a mask that was valid when saved cannot fail.
termination_held::~termination_held()
{
    if (error_ == 0)
        (void)::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

bool termination_held::held(desc_result &result, const desc_name &file) const
{
    if (error_ != 0)
        add_failure(result, file.message_path, desc_message::cannot_hold_signals, error_);
    return error_ == 0;
}
