#include "output.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "safe_files.h"

namespace {

// A buffer of standard output's own; a help text fits it whole.
char out[4096];
size_t held = 0;
int out_error = 0; // the first failure to write it

void write_out()
{
    if (held > 0 && !write_fully(1, out, held) && out_error == 0)
        out_error = errno;
    held = 0;
}

} // namespace

void put_out(const char *text)
{
    for (size_t length = std::strlen(text); length > 0;) {
        if (held == sizeof out)
            write_out();
        size_t part = length < sizeof out - held ? length : sizeof out - held;
        std::memcpy(out + held, text, part);
        held += part;
        text += part;
        length -= part;
    }
}

void put_outf(const char *format, ...)
{
    char text[sizeof out];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length > 0)
        put_out(text);
}

int flush_out()
{
    write_out();
    return out_error;
}

// Two paths and a reason fit a line. Where standard error cannot be
// written, there is nowhere left to tell it.
void put_err(const char *format, ...)
{
    char line[2 * PATH_MAX + 512];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0)
        (void)write_fully(2, line, size_t(length) < sizeof line ? size_t(length) : sizeof line - 1);
}
