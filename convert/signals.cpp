#include "signals.h"

#include <cerrno>

termination_held::termination_held()
{
    sigset_t termination;
    bool held = sigemptyset(&termination) == 0 && sigaddset(&termination, SIGINT) == 0 &&
                sigaddset(&termination, SIGTERM) == 0 && sigaddset(&termination, SIGHUP) == 0 &&
                sigaddset(&termination, SIGQUIT) == 0 &&
                sigprocmask(SIG_BLOCK, &termination, &before_) == 0;
    error_ = held ? 0 : errno;
}

// Restoring a mask that was valid when saved cannot fail.
termination_held::~termination_held()
{
    if (held())
        (void)sigprocmask(SIG_SETMASK, &before_, nullptr);
}
