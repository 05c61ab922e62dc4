#ifndef DESC_CONVERT_LINUX_CALLS_H
#define DESC_CONVERT_LINUX_CALLS_H

// renameat2 and statx with the flags the program gives them: the C
// library's where it declares them (glibc does), else calls straight to the
// kernel with the kernel's own headers (musl declares none of them). The
// build finds which, and says so in DESC_CONVERT_LIBC_*, 1 or 0.

#if !defined(DESC_CONVERT_LIBC_RENAMEAT2) || !defined(DESC_CONVERT_LIBC_RENAME_FLAGS) ||           \
    !defined(DESC_CONVERT_LIBC_STATX)
#error "the build tells which calls the C library declares"
#endif

#include <cstdio> // renameat2 and its flags, where the C library has them
#include <fcntl.h>
#include <sys/stat.h> // statx, where the C library has it

#if !DESC_CONVERT_LIBC_RENAME_FLAGS
#include <linux/fs.h> // RENAME_EXCHANGE, RENAME_NOREPLACE
#endif
#if !DESC_CONVERT_LIBC_STATX
#include <linux/stat.h> // struct statx, STATX_ATTR_MOUNT_ROOT
#endif
#if !DESC_CONVERT_LIBC_RENAMEAT2 || !DESC_CONVERT_LIBC_STATX
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if !DESC_CONVERT_LIBC_RENAMEAT2
inline int renameat2(int from_directory, const char *from, int to_directory, const char *to,
                     unsigned int flags)
{
    return static_cast<int>(
        ::syscall(SYS_renameat2, from_directory, from, to_directory, to, flags));
}
#endif

#if !DESC_CONVERT_LIBC_STATX
inline int statx(int directory, const char *name, int flags, unsigned int mask,
                 struct statx *status)
{
    return static_cast<int>(::syscall(SYS_statx, directory, name, flags, mask, status));
}
#endif

#endif
