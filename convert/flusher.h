#ifndef DESC_CONVERT_FLUSHER_H
#define DESC_CONVERT_FLUSHER_H

// Flushes the files a pass writes from a second thread as they grow, so that
// the disk takes their bytes while the pass makes more and the flush at the
// end waits for the last stretch alone. A file smaller than one stretch never
// starts the thread.

#include <pthread.h>
#include <sys/types.h>

#include "names.h"
#include "outcome.h"

// A file the flush keeps on its way to the disk, and its name for messages.
struct flushed_file {
    int fd; // -1 for none
    const desc_name *name;
};

class background_flush {
public:
    /// Flushes `first` and `second`, either of which may be none.
    background_flush(flushed_file first, flushed_file second);
    /// Stops the thread, if it was started, after the flush it is making.
    ~background_flush();
    background_flush(const background_flush &) = delete;
    background_flush &operator=(const background_flush &) = delete;

    /// Counts bytes written to the files, and every stretch asks for a flush.
    void written(size_t bytes);

    /// Stops the thread. False where a flush failed, told in `result`: a
    /// later flush of the same file would no longer report it.
    bool finish(desc_result &result);

private:
    static void *run(void *self);
    void stop();
    void flush_all(unsigned long asked);

    flushed_file files_[2];
    size_t unasked_ = 0;                 // bytes written since the last request
    unsigned long asked_ = 0, done_ = 0; // requests made and served
    bool started_ = false, stopping_ = false;
    const desc_name *failed_ = nullptr; // the first file that failed, and why
    int error_ = 0;
    pthread_t thread_{};
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake_ = PTHREAD_COND_INITIALIZER;
};

#endif
