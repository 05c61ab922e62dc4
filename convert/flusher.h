#ifndef DESC_CONVERT_FLUSHER_H
#define DESC_CONVERT_FLUSHER_H

// Flushes the files a pass writes from a second thread as they grow, so that
// the disk takes their bytes while the pass makes more and the flush at the
// end waits for the last stretch alone. A file smaller than one stretch never
// starts the thread.

#include <pthread.h>
#include <sys/types.h>

class background_flush {
public:
    /// Flushes `first` and `second`, either of which may be -1 for none.
    background_flush(int first, int second);
    /// Stops the thread, if it was started, after the flush it is making.
    ~background_flush();
    background_flush(const background_flush &) = delete;
    background_flush &operator=(const background_flush &) = delete;

    /// Counts bytes written to the files, and every stretch asks for a flush.
    void written(size_t bytes);

    /// Stops the thread. False where a flush failed: `failed` gets the file
    /// and `error` the reason, which a later flush of the same file would no
    /// longer report.
    bool finish(int &failed, int &error);

private:
    static void *run(void *self);
    void stop();
    void flush_all(unsigned long asked);

    int fds_[2];
    size_t unasked_ = 0;                 // bytes written since the last request
    unsigned long asked_ = 0, done_ = 0; // requests made and served
    bool started_ = false, stopping_ = false;
    int failed_fd_ = -1, error_ = 0;
    pthread_t thread_{};
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake_ = PTHREAD_COND_INITIALIZER;
};

#endif
