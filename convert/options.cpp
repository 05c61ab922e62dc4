// Parses the options with getopt_long: the help, the version, and the
// words that stand after the options.

#include "options.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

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
    // The text is a format: its three %s take, in order, the program name, the default work
    // directory of this run's surroundings and the lock file's name. A line added with another %s
    // must keep the arguments in step.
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
             "  -h, --help      show this help and exit\n"
             "  -V, --version   show the version and exit\n"
             "\n"
             "Words that are not options are ignored, and named on standard error.\n"
             "\n"
             "Environment:\n"
             "  KORVEL_WORK_PATH  the work directory (default: %s);\n"
             "                    set to the empty string, the current directory\n"
             "  DPKG_ROOT         where KORVEL_WORK_PATH is unset, the default is\n"
             "                    taken under this root, as dpkg --root sets it\n"
             "\n"
             "Files, in the work directory:\n"
             "  ethernet.desc, fddi.desc               the databases\n"
             "  ethernet.desc-1.3.0, fddi.desc-1.3.0   the old files, kept by the conversion\n"
             "  *.desc.desc_convert-tmp                a text being written\n"
             "  *.desc.desc_convert-copy               a backup copy being written\n"
             "  *.desc.desc_convert-gone               a file on its way out\n"
             "  %s                      the lock a run holds\n"
             "The last four stay only where a run was killed; the next run removes\n"
             "what it can show is its own, and names anything else.\n"
             "\n"
             "Exit status: 0 when both databases are done (with --check: would be),\n"
             "1 when either failed or standard output could not be written,\n"
             "2 for a wrong option.\n",
             PROGRAM, default_directory(LOC_WORK), LOCK_FILE_NAME);
}

// Tells the problem and hands back the exit status, so that a caller can return both in one
// statement. main returns it before the work directory is opened.
int usage_error(const char *problem)
{
    put_err("%s: %s\nTry '%s --help'.\n", PROGRAM, problem, PROGRAM);
    return EXIT_USAGE;
}

// The word that getopt_long refused, as the user wrote it.
int option_error(const char *argument)
{
    char problem[256];
    // optopt tells the cases apart. "--revert=x" leaves OPTION_REVERT there and "--check=x" leaves
    // 'n', both known; an unknown letter leaves itself, and an unknown long option leaves 0. The
    // letter is told from optopt and not from `argument`, because in a cluster such as "-xn"
    // getopt_long has not yet stepped past the word when it refuses the x, and `argument` is then
    // the word before it.
    bool known = optopt == 'n' || optopt == 'h' || optopt == 'V' || optopt == OPTION_REVERT;
    if (known) // a known option fails only by being given an argument
        std::snprintf(problem, sizeof problem, "option '%.200s' takes no argument", argument);
    else if (optopt != 0)
        std::snprintf(problem, sizeof problem, "unknown option '-%c'", optopt);
    else
        std::snprintf(problem, sizeof problem, "unknown option '%.200s'", argument);
    return usage_error(problem);
}

// Words after the options stay ignored, as package scripts may pass their
// own, but each is named. One that begins with '-' is an option that came
// too late (after "--", or after a word where POSIXLY_CORRECT ended the
// options): a dry run must never turn into a real one. A lone "-" is a word.
int look_at_words(int argc, char **argv)
{
    char problem[256];
    // getopt_long steps over the "--" that ends the options, which leaves it just before optind.
    // For "desc_convert -- --check", optind is 2 and argv[1] is "--", so the message reads "option
    // '--check' after '--'". An option further on is told as standing after the words.
    bool after_dashes = optind > 1 && std::strcmp(argv[optind - 1], "--") == 0;
    for (int i = optind; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::snprintf(problem, sizeof problem, "option '%.200s' after %s", argv[i],
                          after_dashes && i == optind ? "'--'" : "the words");
            return usage_error(problem);
        }
    }
    // A second loop, so that no word is said to be ignored before all have passed: a refused
    // command line gets the error alone.
    for (int i = optind; i < argc; ++i)
        put_err("%s: ignoring '%s': the work directory comes from KORVEL_WORK_PATH\n", PROGRAM,
                argv[i]);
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

// With a null flag in each entry, getopt_long returns the last field, so "--check" and "--dry-run"
// arrive as the same 'n' as "-n". The entry of zeros marks the end of the array.
const struct option LONG_OPTIONS[] = {
    {"check", no_argument, nullptr, 'n'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"revert", no_argument, nullptr, OPTION_REVERT},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

// A status other than 0 is the program's exit status. With 0, `finished` tells whether help or
// version was all that was asked; it is set here only to true, so the caller must start it as
// false.
int choose_action(int argc, char **argv, chosen_action &chosen, bool &finished)
{
    chosen = {};
    opterr = 0; // the messages are this program's own
    // The options are taken in order and may be combined: "-n --revert" gives a dry run of a
    // revert.
    for (int option; (option = getopt_long(argc, argv, "nhV", LONG_OPTIONS, nullptr)) != -1;) {
        switch (option) {
        case 'n':
            chosen.dry_run = true;
            break;
        case OPTION_REVERT:
            chosen.action = desc_action::revert;
            break;
        case 'h':
            usage();
            // Returns at once, so what follows is not looked at: "--help --bogus" succeeds, while
            // "--bogus --help" is an error. The caller still has to flush the text and see whether
            // it could be written.
            finished = true;
            return 0;
        case 'V':
            version();
            finished = true;
            return 0;
        default:
            // After refusing a long option getopt_long has already moved on, so the refused word
            // is the one before optind.
            return option_error(argv[optind - 1]);
        }
    }
    // Comes last because only the end of the option loop leaves optind at the first word that is
    // not an option.
    return look_at_words(argc, argv);
}
