#ifndef DESC_CONVERT_OPTIONS_H
#define DESC_CONVERT_OPTIONS_H

// The command line: which action a run takes, in which work directory, and
// whether it only tells what it would do. It prints the help and the
// version itself, and tells a wrong option on standard error.

#include "outcome.h"

struct chosen_action {
    desc_action action = desc_action::convert;
    bool dry_run = false;
    // The work directory: as --directory gave it, or else as the lookup of
    // the package's directories finds it; empty for the current directory.
    const char *work_path = "";
    bool work_path_given = false; // by --directory
};

enum { EXIT_TROUBLE = 1, EXIT_USAGE = 2 };

/// Chooses the action and the work directory from the options; other words
/// are named on stderr, and a word that may name a directory is refused.
/// Returns the exit status where the run ends here (a wrong option, or the
/// help or version shown, with `finished`), else 0.
int choose_action(int argc, char **argv, chosen_action &chosen, bool &finished);

#endif
