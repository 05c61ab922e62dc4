#include "attributes.h"

#include <cerrno>
#include <cstring>
#include <linux/limits.h>
#include <sys/types.h>
#include <sys/xattr.h>

namespace {

// The largest list of names and the largest value the system allows, so that
// no call can fail for room; passes run one at a time.
char names[XATTR_LIST_MAX];
char value[XATTR_SIZE_MAX];

bool is_security(const char *name)
{
    return std::strncmp(name, "security.", 9) == 0;
}

bool not_supported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// The names of `fd`'s attributes, one after another, each ending in NUL; a
// length of 0 where the file system keeps none.
ssize_t attribute_names(int fd)
{
    ssize_t length = ::flistxattr(fd, names, sizeof names);
    if (length < 0 && not_supported(errno))
        return 0;
    return length;
}

} // namespace

bool clear_attributes(int fd)
{
    ssize_t length = attribute_names(fd);
    if (length < 0)
        return false;
    for (const char *name = names; name < names + length; name += std::strlen(name) + 1) {
        if (!is_security(name) && ::fremovexattr(fd, name) != 0 && errno != ENODATA)
            return false;
    }
    return true;
}

bool copy_attributes(int from, int to)
{
    ssize_t length = attribute_names(from);
    if (length < 0)
        return false;
    for (const char *name = names; name < names + length; name += std::strlen(name) + 1) {
        ssize_t size = ::fgetxattr(from, name, value, sizeof value);
        if (size < 0 && errno == ENODATA)
            continue; // removed since it was listed
        if (size < 0)
            return false;
        if (::fsetxattr(to, name, value, size_t(size), 0) != 0 &&
            !(is_security(name) && (errno == EPERM || errno == EACCES || not_supported(errno))))
            return false;
    }
    return true;
}
