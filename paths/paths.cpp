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

bool names_a_directory(const char *directory)
{
    return directory != nullptr && directory[0] != '\0';
}

// Where dpkg installs into another root (dpkg --root, DPKG_ROOT set for the
// maintainer scripts), the package's own directories are under that root.
// Its slashes at the end are left out, so that a root of "/" is the root
// itself.
const char *under_dpkg_root(const char *root, const char *directory)
{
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
    directory_origin origin = origin_of(selector);
    if (origin == directory_origin::variable)
        return std::getenv(variable_of(selector));
    const char *directory = default_directory(selector);
    if (origin == directory_origin::built_in)
        return directory;
    return under_dpkg_root(std::getenv("DPKG_ROOT"), directory);
}

// A set variable wins over the default, even when it is empty; only a
// directory that a variable may move is taken under the root.
directory_origin origin_of(int selector)
{
    const char *variable = variable_of(selector);
    if (variable == nullptr)
        return directory_origin::built_in;
    if (std::getenv(variable) != nullptr)
        return directory_origin::variable;
    return names_a_directory(std::getenv("DPKG_ROOT")) ? directory_origin::built_in_under_root
                                                       : directory_origin::built_in;
}

const char *variable_of(int selector)
{
    switch (selector) {
    case LOC_WORK:
        return "KORVEL_WORK_PATH";
    case LOC_LOG:
        return "KORVEL_LOG_PATH";
    default:
        return nullptr;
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
