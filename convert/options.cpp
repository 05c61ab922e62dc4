// Parses the options with getopt_long: the help, the version, the work
// directory, and the words that stand after the options.

#include "options.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

#include "names.h"
#include "output.h"
#include "paths.h"

#ifndef DESC_CONVERT_VERSION
#error "the build gives the version"
#endif

namespace {

const char PROGRAM[] = "desc_convert";

// Lies above every value a single option letter can have, so neither the result of getopt_long nor
// optopt can confuse it with a short option.
enum { OPTION_REVERT = 256 }; // a long option only

void usage()
{
    put_outf("Usage: %s [OPTION]...\n"
             "Convert the hardware-address description databases ethernet.desc and\n"
             "fddi.desc of the work directory, in place, from old 78-byte records to\n"
             "text lines \"address:description\", keeping each old file beside the new\n"
             "one with \"-1.3.0\" appended.\n"
             "\n"
             "  -n, --check, --dry-run\n"
             "                  tell what a run (or with --revert, a revert) would do\n"
             "                  for each database; change nothing\n"
             "      --revert    put the old files back where the texts are as converted\n"
             "  -C, --directory=DIR\n"
             "                  work in DIR, as given, over KORVEL_WORK_PATH and\n"
             "                  DPKG_ROOT: to try the program on a copy\n"
             "  -h, --help      show this help and exit\n"
             "  -V, --version   show the version and exit\n"
             "\n"
             "Words that are not options are ignored, and named on standard error; one\n"
             "that holds a '/' or names a directory is refused, as --directory names\n"
             "the work directory.\n"
             "\n"
             "Environment:\n"
             "  KORVEL_WORK_PATH  the work directory where --directory is not given;\n"
             "                    set to the empty string, the current directory\n"
             "                    (default: %s)\n"
             "  DPKG_ROOT         where neither is given, the default is taken under\n"
             "                    this root, as dpkg --root sets it\n"
             "\n"
             "Files, in the work directory:\n"
             "  ethernet.desc, fddi.desc               the databases\n"
             "  ethernet.desc-1.3.0, fddi.desc-1.3.0   the old files, kept by the conversion\n"
             "  *.desc.desc_convert-tmp                a text being written\n"
             "  *.desc.desc_convert-copy               a backup copy being written\n"
             "  *.desc.desc_convert-gone-*             a file on its way out\n"
             "  %s                      the lock a run holds\n"
             "The last four stay only where a run was killed; the next run removes\n"
             "what it can show is its own, and names anything else.\n"
             "\n"
             "Exit status: 0 when both databases are done (with --check: would be),\n"
             "1 when either failed or standard output could not be written,\n"
             "2 for a wrong option or word.\n"
             "\n"
             "Each message, and what to do about it: the RECOVERY section of the\n"
             "manual, 'man desc_convert'. Report a bug to the maintainers of the\n"
             "package that installed this program, with what it printed.\n",
             PROGRAM, default_directory(LOC_WORK), LOCK_FILE_NAME);
}

// Tells the problem and hands back the exit status, so that a caller can return both in one
// statement. main returns it before the work directory is opened.
int usage_error(const char *problem)
{
    put_err("%s: %s\nTry '%s --help'.\n", PROGRAM, problem, PROGRAM);
    return EXIT_USAGE;
}

// The option getopt_long refused, as the user wrote it: a long one whole,
// a short one alone, not with the others of its word.
void name_option(const char *argument, char (&name)[256])
{
    if (std::strncmp(argument, "--", 2) == 0)
        std::snprintf(name, sizeof name, "%.200s", argument);
    else
        std::snprintf(name, sizeof name, "-%c", optopt);
}

// The word that getopt_long refused.
int option_error(int option, const char *argument)
{
    char problem[512], name[256];
    name_option(argument, name);
    bool known = optopt == 'n' || optopt == 'h' || optopt == 'V' || optopt == OPTION_REVERT;
    if (option == ':')
        std::snprintf(problem, sizeof problem, "option '%s' needs a directory", name);
    else if (known) // a known option fails only by being given an argument
        std::snprintf(problem, sizeof problem, "option '%.200s' takes no argument", argument);
    else if (optopt != 0)
        std::snprintf(problem, sizeof problem, "unknown option '-%c'", optopt);
    else
        std::snprintf(problem, sizeof problem, "unknown option '%.200s'", argument);
    return usage_error(problem);
}

// A directory is named as given, once: a second one would leave in doubt
// which directory the run converts, and an empty one names none.
int take_directory(const char *directory, chosen_action &chosen)
{
    if (directory[0] == '\0')
        return usage_error(
            "the directory given to --directory is empty; '.' names the current one");
    if (chosen.work_path_given)
        return usage_error("option '--directory' given more than once");
    chosen.work_path = directory;
    chosen.work_path_given = true;
    return 0;
}

// A word meant as the work directory must not leave the run to convert
// another: one that holds a slash, or names a directory from here.
bool may_name_a_directory(const char *word)
{
    struct stat status;
    return std::strchr(word, '/') != nullptr ||
           (::stat(word, &status) == 0 && S_ISDIR(status.st_mode));
}

// Where the run's work directory came from, as the notice of an ignored
// word tells it.
void name_origin(const chosen_action &chosen, char (&origin)[64])
{
    if (chosen.work_path_given) {
        std::snprintf(origin, sizeof origin, "from --directory");
        return;
    }
    switch (origin_of(LOC_WORK)) {
    case directory_origin::variable:
        std::snprintf(origin, sizeof origin, "from %s", variable_of(LOC_WORK));
        return;
    case directory_origin::built_in:
        std::snprintf(origin, sizeof origin, "the built-in default");
        return;
    case directory_origin::built_in_under_root:
        std::snprintf(origin, sizeof origin, "the built-in default under DPKG_ROOT");
        return;
    }
}

// Words after the options stay ignored, as package scripts may pass their
// own, but each is named, with the directory the run works in. One that
// begins with '-' is an option that came too late (after "--", or after a
// word where POSIXLY_CORRECT ended the options): a dry run must never turn
// into a real one. A lone "-" is a word.
int look_at_words(int argc, char **argv, const chosen_action &chosen)
{
    char problem[512];
    bool after_dashes = optind > 1 && std::strcmp(argv[optind - 1], "--") == 0;
    for (int i = optind; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::snprintf(problem, sizeof problem, "option '%.200s' after %s", argv[i],
                          after_dashes && i == optind ? "'--'" : "the words");
            return usage_error(problem);
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (may_name_a_directory(argv[i])) {
            std::snprintf(problem, sizeof problem,
                          "refusing '%.200s', which may name a directory: give the work "
                          "directory as --directory=DIR",
                          argv[i]);
            return usage_error(problem);
        }
    }
    char origin[64];
    name_origin(chosen, origin);
    const char *shown = chosen.work_path[0] != '\0' ? chosen.work_path : "the current directory";
    for (int i = optind; i < argc; ++i)
        put_err("%s: ignoring '%s': the work directory is %s (%s)\n", PROGRAM, argv[i], shown,
                origin);
    return 0;
}

void version()
{
    put_outf("%s %s\n"
             "Copyright (c) 2026 the desc_convert authors\n"
             "License: MIT; the file LICENSE of the sources holds its text.\n"
             "This is free software: you are free to change and redistribute it.\n"
             "There is NO WARRANTY, to the extent permitted by law.\n",
             PROGRAM, DESC_CONVERT_VERSION);
}

const struct option LONG_OPTIONS[] = {
    {"check", no_argument, nullptr, 'n'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"revert", no_argument, nullptr, OPTION_REVERT},
    {"directory", required_argument, nullptr, 'C'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

int choose_action(int argc, char **argv, chosen_action &chosen, bool &finished)
{
    chosen = {};
    opterr = 0; // the messages are this program's own; ':' tells a missing argument
    for (int option; (option = getopt_long(argc, argv, ":nhVC:", LONG_OPTIONS, nullptr)) != -1;) {
        switch (option) {
        case 'n':
            chosen.dry_run = true;
            break;
        case OPTION_REVERT:
            chosen.action = desc_action::revert;
            break;
        case 'C':
            if (int status = take_directory(optarg, chosen); status != 0)
                return status;
            break;
        case 'h':
            usage();
            finished = true;
            return 0;
        case 'V':
            version();
            finished = true;
            return 0;
        default:
            // A missing argument may leave optind past the last word (musl).
            return option_error(option, argv[(optind <= argc ? optind : argc) - 1]);
        }
    }
    if (!chosen.work_path_given)
        chosen.work_path = directory_of(LOC_WORK);
    return look_at_words(argc, argv, chosen);
}
