#include "flusher.h"

#include <cerrno>
#include <unistd.h>

namespace {

// A stretch large enough that the thread costs nothing for a file of a
// usual size, small enough that the disk's cache never holds much of it.
constexpr size_t STRETCH = 8 << 20;

} // namespace

// On a default mutex and a thread of its own, the pthread calls below cannot
// fail, so their results are not looked at; only the thread's creation can.
background_flush::background_flush(int first, int second) : fds_{first, second} {}

background_flush::~background_flush()
{
    stop();
}

void background_flush::written(size_t bytes)
{
    unasked_ += bytes;
    if (unasked_ < STRETCH)
        return;
    unasked_ = 0;
    // Without a thread, the flush at the end does it all.
    if (!started_)
        started_ = ::pthread_create(&thread_, nullptr, run, this) == 0;
    if (!started_)
        return;
    ::pthread_mutex_lock(&lock_);
    ++asked_;
    ::pthread_cond_signal(&wake_);
    ::pthread_mutex_unlock(&lock_);
}

void background_flush::stop()
{
    if (!started_)
        return;
    ::pthread_mutex_lock(&lock_);
    stopping_ = true;
    ::pthread_cond_signal(&wake_);
    ::pthread_mutex_unlock(&lock_);
    ::pthread_join(thread_, nullptr);
    started_ = false;
}

bool background_flush::finish(int &failed, int &error)
{
    stop();
    failed = failed_fd_;
    error = error_;
    return failed_fd_ < 0;
}

// The first error is kept: later flushes of that file would not report it.
void background_flush::flush_all(unsigned long asked)
{
    int failed = -1, error = 0;
    for (int fd : fds_) {
        if (fd >= 0 && ::fdatasync(fd) != 0 && failed < 0) {
            failed = fd;
            error = errno;
        }
    }
    ::pthread_mutex_lock(&lock_);
    if (failed_fd_ < 0) {
        failed_fd_ = failed;
        error_ = error;
    }
    done_ = asked;
    ::pthread_mutex_unlock(&lock_);
}

// Serves the latest request, however many came while it flushed, until
// stopped; a request left at the stop is the final flush's to serve.
void *background_flush::run(void *self)
{
    background_flush &flush = *static_cast<background_flush *>(self);
    for (;;) {
        ::pthread_mutex_lock(&flush.lock_);
        while (flush.asked_ == flush.done_ && !flush.stopping_)
            ::pthread_cond_wait(&flush.wake_, &flush.lock_);
        bool stop = flush.stopping_;
        unsigned long asked = flush.asked_;
        ::pthread_mutex_unlock(&flush.lock_);
        if (stop)
            return nullptr;
        flush.flush_all(asked);
    }
}
