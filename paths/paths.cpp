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
const char *under_dpkg_root(const char *directory)
{
    const char *root = std::getenv("DPKG_ROOT");
    if (!names_a_directory(root))
        return directory;
    std::snprintf(rooted_path, sizeof rooted_path, "%s%s", root, directory);
    return rooted_path;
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
    const char *directory = directory_of(selector);
    if (!names_a_directory(directory))
        return file_name;
    // The bound is one byte short of the buffer, so a path is cut to
    // LOCATE_PATH_MAX - 2 characters; callers rely on that length.
    std::snprintf(located_path, LOCATE_PATH_MAX - 1, "%s/%s", directory, file_name);
    return located_path;
}

bool locate_file_is_cut(int selector, const char *file_name)
{
    const char *directory = directory_of(selector);
    if (!names_a_directory(directory))
        return false;
    size_t joined = std::strlen(directory) + 1 + std::strlen(file_name);
    return joined > LOCATE_PATH_MAX - 2;
}
