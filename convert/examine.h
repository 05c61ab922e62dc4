#ifndef DESC_CONVERT_EXAMINE_H
#define DESC_CONVERT_EXAMINE_H

// What the database and its backup are before anything is changed: the one
// examination that the run, the check and the revert act on.

#include <climits>
#include <sys/stat.h>

#include "convert.h"
#include "safe_files.h"

// A file of the work directory: its name there, which every step uses, and
// its path as the user gave it, which only messages use.
struct desc_name {
    char name[PATH_MAX];
    char path[PATH_MAX];
};

struct desc_names {
    desc_name database, backup, temp;
};

bool build_names(desc_names &names, const char *database_path);

struct desc_examination {
    desc_situation situation = desc_situation::not_convertible;
    fd_holder database; // open where it is a regular file
    struct stat database_status {};
    fd_holder backup; // open where the conversion or the comparison reads it
    struct stat backup_status {};
    bool temp_left = false; // a temporary file of a killed run is there
};

/// Opens a file of the work directory to read; it must be a regular file, so
/// that a FIFO cannot block the run and a symbolic link is not followed.
/// With `present` given, a missing file is no failure and is told there.
bool open_regular(int directory, const desc_name &file, fd_holder &fd, struct stat &status,
                  bool *present, desc_result &result);

/// Finds the database's situation; where it is not_convertible, `result`
/// holds the reason.
void examine_desc_file(int directory, const desc_names &names, desc_examination &examination,
                       desc_result &result);

#endif
