#include "names.h"

#include <cstdio>

namespace {

// The old files keep this suffix for good: it is part of the file layout that
// the package's old version reads back, not this program's version.
const char BACKUP_SUFFIX[] = "-1.3.0";
// Fixed names are enough: the work-directory lock keeps two runs apart, and a
// leftover of a killed run is known by them.
const char TEMP_SUFFIX[] = ".desc_convert-tmp";
const char COPY_SUFFIX[] = ".desc_convert-copy";
const char ASIDE_SUFFIX[] = ".desc_convert-gone";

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

} // namespace

bool build_names(desc_names &names, const char *file_name, const char *message_path)
{
    return build_name(names.database, file_name, message_path, "") &&
           build_name(names.backup, file_name, message_path, BACKUP_SUFFIX) &&
           build_name(names.temp, file_name, message_path, TEMP_SUFFIX) &&
           build_name(names.copy, file_name, message_path, COPY_SUFFIX) &&
           build_name(names.aside, file_name, message_path, ASIDE_SUFFIX);
}
