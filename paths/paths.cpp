#include "paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The package may keep its files elsewhere; its build says where.
#if !defined(KORVEL_WORK_PATH_DEFAULT) || !defined(KORVEL_LOG_PATH_DEFAULT)
#error "the build gives the default work and log directories"
#endif

namespace {

char located_path[LOCATE_PATH_MAX];
// One byte more than a path the lookup keeps whole, so that a default under
// a root too long for it reads as cut, and is never acted on.
char rooted_path[LOCATE_PATH_MAX + 1];

// A set variable wins over the default, even when it is empty.
const char *setting_or(const char *variable, const char *fallback)
{
    const char *value = std::getenv(variable);
    return value != nullptr ? value : fallback;
}

bool names_a_directory(const char *directory)
{
    return directory != nullptr && directory[0] != '\0';
}

// Where dpkg installs into another root (dpkg --root, DPKG_ROOT set for the
// maintainer scripts), the package's own directories are under that root.
// Its slashes at the end are left out, so that a root of "/" is the root
// itself.
const char *under_dpkg_root(const char *directory)
{
    const char *root = std::getenv("DPKG_ROOT");
    if (!names_a_directory(root))
        return directory;
    size_t length = std::strlen(root);
    while (length > 0 && root[length - 1] == '/')
        --length;
    int joined =
        std::snprintf(rooted_path, sizeof rooted_path, "%.*s%s", int(length), root, directory);
    return joined >= 0 ? rooted_path : directory;
}

} // namespace

const char *directory_of(int selector)
{
    switch (selector) {
    case LOC_WORK:
        return setting_or("KORVEL_WORK_PATH", under_dpkg_root(default_directory(selector)));
    case LOC_LOG:
        return setting_or("KORVEL_LOG_PATH", under_dpkg_root(default_directory(selector)));
    default:
        return default_directory(selector);
    }
}

const char *default_directory(int selector)
{
    switch (selector) {
    case LOC_WORK:
        return KORVEL_WORK_PATH_DEFAULT;
    case LOC_LOG:
        return KORVEL_LOG_PATH_DEFAULT;
    case LOC_BIN:
        return "/usr/bin";
    default:
        return nullptr;
    }
}

const char *locate_file(int selector, const char *file_name)
{
    return locate_in(directory_of(selector), file_name);
}

const char *locate_in(const char *directory, const char *file_name)
{
    if (!names_a_directory(directory))
        return file_name;
    // The bound is one byte short of the buffer, so a path is cut to
    // LOCATE_PATH_MAX - 2 characters; locate_in_is_cut tells where it is.
    int length = std::snprintf(located_path, LOCATE_PATH_MAX - 1, "%s/%s", directory, file_name);
    return length >= 0 ? located_path : file_name;
}

bool locate_in_is_cut(const char *directory, const char *file_name)
{
    if (!names_a_directory(directory))
        return false;
    size_t joined = std::strlen(directory) + 1 + std::strlen(file_name);
    return joined > LOCATE_PATH_MAX - 2;
}
