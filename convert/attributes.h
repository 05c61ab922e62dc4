#ifndef DESC_CONVERT_ATTRIBUTES_H
#define DESC_CONVERT_ATTRIBUTES_H

// The extended attributes of a file: its access ACL, user.* and security.*
// entries. A text stands in for the old file, so it gets exactly the old
// file's, and none that the work directory's defaults would give a new file.
// They report as the system does: a false result leaves the reason in errno.

/// Removes the attributes `fd` was created with, such as the access ACL that
/// a default ACL of its directory gives; a security module's label stays.
bool clear_attributes(int fd);

/// Gives `to` every attribute of `from`. A file system without attributes
/// has none to give; a security.* attribute is given where the system lets
/// this user.
bool copy_attributes(int from, int to);

#endif
