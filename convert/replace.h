#ifndef DESC_CONVERT_REPLACE_H
#define DESC_CONVERT_REPLACE_H

// Name changes in a directory that other programs may write meanwhile: a
// replace that is its own last look, and the list of steps that undo what an
// action changed. Nothing here knows what the files hold.

#include <cstddef>
#include <sys/stat.h>

#include "names.h"
#include "outcome.h"

// What a name held when the action last looked at it.
struct seen_file {
    bool present = false;
    struct stat status {};
};

/// Whether `now` is the file seen as `seen`, by what another program's write
/// would change: size and modification time, and the inode; where the file
/// system gave the same file a new inode (an overlay copying it up), the
/// bytes of `held` (the seen file, held open) and of `now_fd` instead.
/// False, with errno, where the bytes cannot be read.
bool is_seen_file(const struct stat &seen, int held, const struct stat &now, int now_fd,
                  bool &same);

/// Looks up `name` in `directory`, and says in `same` whether it is still as
/// seen: missing where it was, or there with nothing changed (change time
/// included). Where it cannot look, tells `result` and returns false.
bool still_as_seen(int directory, const desc_name &name, const seen_file &seen, int held,
                   bool &same, desc_result &result);

enum class undo_kind {
    remove,   // unlink `name`, a file the action made
    rename,   // rename `name` back to `other`
    exchange, // exchange `name` and `other` back
    restore,  // write the bytes of `fd` under `name` by way of `other`, as
              // the file that had the name has no name left
};

struct undo_step {
    undo_kind kind;
    const desc_name *name;
    const desc_name *other;
    int fd;              // for restore: not owned, open until the list is done
    const char *what;    // the failure told where the step cannot be taken
    desc_result *result; // where it is told
};

class undo_list {
public:
    explicit undo_list(int directory) : directory_(directory) {}
    undo_list(const undo_list &) = delete;
    undo_list &operator=(const undo_list &) = delete;

    void add(const undo_step &step);
    /// The last step no longer needs undoing: what it made stays.
    void keep_last();
    /// Takes every step back, the last first; each that fails is told.
    void replay();
    size_t size() const { return count_; }

private:
    int directory_;
    undo_step steps_[DESC_UNDO_STEPS_MAX];
    size_t count_ = 0;
};

/// Writes the bytes of `from` under `name` by way of the new file `via`, with
/// the owner, mode, attributes and times of `from`, and flushes them.
bool write_back(int directory, int from, const desc_name &via, const desc_name &name);

// What a replace left under the name the file came from.
enum class left_behind { nothing, replaced_file };

/// Puts the file named `from` under the name `to` only where `to` still is the
/// file seen there (`seen`, held open as `held`, or -1), and adds the step
/// that undoes it to `undo`. Where `to` is missing, it must stay missing
/// until the rename; where it is there, it is exchanged with `from`, and what
/// comes out is compared with what was seen: another file is put back. A
/// file system that refuses both looks just before a plain rename; undoing
/// that writes the replaced file's bytes back from `held` by way of the free
/// name `spare`. Fails with `changed` on `to` where it is not as seen, or
/// `what` where the rename fails; `undo_what` is told where taking it back
/// fails. `left` says whether `from` now names the replaced file.
bool replace_if_as_seen(int directory, const desc_name &from, const desc_name &to,
                        const desc_name &spare, const seen_file &seen, int held, const char *what,
                        const char *undo_what, left_behind &left, undo_list &undo,
                        desc_result &result);

#endif
