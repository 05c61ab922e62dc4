#ifndef DESC_CONVERT_PATHS_H
#define DESC_CONVERT_PATHS_H

// Where the package keeps its files: a directory selector and a bare file
// name become a full path.

enum { LOC_WORK = 1, LOC_LOG = 2, LOC_BIN = 3 };

// Size of the buffer that holds a path built by locate_file; the path itself
// is cut to LOCATE_PATH_MAX - 2 characters.
enum { LOCATE_PATH_MAX = 1024 };

/// Returns the path of `file_name` in the directory `selector` names. The
/// result lives in one static buffer that the next lookup overwrites; where no
/// directory applies (unknown selector, empty directory) it is `file_name`
/// itself. A path too long for the buffer is cut without notice.
const char *locate_file(int selector, const char *file_name);

/// The directory `selector` names, its variable honoured, or else its
/// default under DPKG_ROOT where that is set; null or empty where the bare
/// file name stands alone.
const char *directory_of(int selector);

/// Where directory_of(selector) takes its directory from.
enum class directory_origin {
    variable,           // the selector's variable, set (even to the empty string)
    built_in,           // the default, where no root applies
    built_in_under_root // the default under DPKG_ROOT
};

/// The origin of directory_of(selector): a selector without a variable
/// always takes its default.
directory_origin origin_of(int selector);

/// The variable that moves the directory `selector` names; null where none
/// does.
const char *variable_of(int selector);

/// The directory `selector` names where no variable moves it; null for a
/// selector outside the table.
const char *default_directory(int selector);

/// The path of `file_name` in `directory`, as locate_file builds it for a
/// directory it has looked up: in the same buffer, or `file_name` itself
/// where `directory` is null or empty. A caller that has the directory
/// already needs no second lookup of it.
const char *locate_in(const char *directory, const char *file_name);

/// Tells whether locate_in(directory, file_name) has to cut its result.
bool locate_in_is_cut(const char *directory, const char *file_name);

#endif
