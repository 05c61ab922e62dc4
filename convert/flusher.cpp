#include "flusher.h"

#include <cerrno>
#include <unistd.h>

#include "messages.h"

namespace {

// A stretch large enough that the thread costs nothing for a file of a
// usual size, small enough that the disk's cache never holds much of it.
constexpr size_t STRETCH = 8 << 20;

} // namespace

// On a default mutex and a thread of its own, the pthread calls below cannot
// fail, so their results are not looked at; only the thread's creation can.
background_flush::background_flush(flushed_file first, flushed_file second) : files_{first, second}
{
}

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

bool background_flush::finish(desc_result &result)
{
    stop();
    if (failed_ != nullptr)
        add_failure(result, failed_->message_path, desc_message::cannot_flush, error_);
    return failed_ == nullptr;
}

// The first error is kept: later flushes of that file would not report it.
void background_flush::flush_all(unsigned long asked)
{
    const desc_name *failed = nullptr;
    int error = 0;
    for (const flushed_file &file : files_) {
        if (file.fd >= 0 && ::fdatasync(file.fd) != 0 && failed == nullptr) {
            failed = file.name;
            error = errno;
        }
    }
    ::pthread_mutex_lock(&lock_);
    if (failed_ == nullptr) {
        failed_ = failed;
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
