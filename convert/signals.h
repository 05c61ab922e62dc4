#ifndef DESC_CONVERT_SIGNALS_H
#define DESC_CONVERT_SIGNALS_H

// Termination signals wait while the files change, so that a stopped run
// leaves each database as it should be; they act once the holder is gone.

#include <csignal>

class termination_held {
public:
    termination_held();
    ~termination_held();
    termination_held(const termination_held &) = delete;
    termination_held &operator=(const termination_held &) = delete;

    bool held() const { return error_ == 0; }
    int error() const { return error_; } // why they could not be held
private:
    sigset_t before_;
    int error_;
};

#endif
