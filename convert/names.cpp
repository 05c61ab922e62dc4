#include "names.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h> // syscall

namespace {

// The old files keep this suffix for good: it is part of the file layout that
// the package's old version reads back, not this program's version.
const char BACKUP_SUFFIX[] = "-1.3.0";
// Fixed names are enough for the files a run writes: the work-directory lock
// keeps two runs apart, and a leftover of a killed run is known by them.
const char TEMP_SUFFIX[] = ".desc_convert-tmp";
const char COPY_SUFFIX[] = ".desc_convert-copy";
// The aside name ends in a part of the run's own, the moment it began to
// the nanosecond, on the clock of the day and the clock since boot, which no
// other program knows: runs that may change files take turns by the lock,
// so no two have the same. A killed run's is found by the rest.
const char ASIDE_PREFIX[] = ".desc_convert-gone-";

template <size_t N> bool join(char (&out)[N], const char *start, const char *suffix)
{
    int length = std::snprintf(out, N, "%s%s", start, suffix);
    return length >= 0 && size_t(length) < N;
}

bool build_name(desc_name &file, const char *file_name, const char *message_path,
                const char *suffix)
{
    return join(file.name, file_name, suffix) && join(file.message_path, message_path, suffix);
}

const char *aside_suffix()
{
    static char suffix[64];
    if (suffix[0] == '\0') {
        struct timespec day {
        }, boot{};
        // Neither clock can fail; both are read without a system call.
        (void)::clock_gettime(CLOCK_REALTIME, &day);
        (void)::clock_gettime(CLOCK_MONOTONIC, &boot);
        std::snprintf(suffix, sizeof suffix, "%s%llx%09ld-%llx%09ld", ASIDE_PREFIX,
                      (unsigned long long)day.tv_sec, day.tv_nsec, (unsigned long long)boot.tv_sec,
                      boot.tv_nsec);
    }
    return suffix;
}

// What the listing knows of one database: the names it looks for, and where
// it says what it found.
void note_entry(const char *entry, const desc_names &names, desc_listing &listing)
{
    const char *database = names.database.name;
    size_t length = std::strlen(database);
    if (std::strncmp(entry, database, length) != 0)
        return;
    const char *rest = entry + length;
    listing.backup = listing.backup || std::strcmp(entry, names.backup.name) == 0;
    listing.temp = listing.temp || std::strcmp(entry, names.temp.name) == 0;
    listing.copy = listing.copy || std::strcmp(entry, names.copy.name) == 0;
    size_t prefix = sizeof ASIDE_PREFIX - 1;
    bool left_aside = std::strncmp(rest, ASIDE_PREFIX, prefix) == 0 && rest[prefix] != '\0' &&
                      std::strcmp(entry, names.aside.name) != 0;
    // One a run: a second that another killed run left is the next run's.
    if (left_aside && listing.left_aside.name[0] == '\0' &&
        !build_name(listing.left_aside, database, names.database.message_path, rest))
        listing.left_aside.name[0] = '\0';
}

// An entry of the directory as the kernel gives it (getdents64); the name
// starts at a fixed offset and ends with a NUL.
struct directory_entry {
    uint64_t inode;
    int64_t next;
    unsigned short length;
    unsigned char type;
};
constexpr size_t ENTRY_NAME_AT = 19;

// Off the stack, which may be small; a directory is read in pieces of it.
alignas(8) char entries[32 * 1024];

} // namespace

bool build_names(desc_names &names, const char *file_name, const char *message_path)
{
    return build_name(names.database, file_name, message_path, "") &&
           build_name(names.backup, file_name, message_path, BACKUP_SUFFIX) &&
           build_name(names.temp, file_name, message_path, TEMP_SUFFIX) &&
           build_name(names.copy, file_name, message_path, COPY_SUFFIX) &&
           build_name(names.aside, file_name, message_path, aside_suffix());
}

// The directory's descriptor is read from its start: nothing else reads it.
bool list_names(int directory, const desc_names *const *names, desc_listing *const *listings,
                size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        desc_listing &listing = *listings[i];
        listing.backup = listing.temp = listing.copy = false;
        listing.left_aside.name[0] = '\0';
    }
    for (;;) {
        long got = ::syscall(SYS_getdents64, directory, entries, sizeof entries);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        for (long at = 0; at < got;) {
            directory_entry entry;
            std::memcpy(&entry, entries + at, sizeof entry);
            for (size_t i = 0; i < count; ++i)
                note_entry(entries + at + ENTRY_NAME_AT, *names[i], *listings[i]);
            at += entry.length;
        }
    }
}
