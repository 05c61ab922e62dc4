#include "moments.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// How many times the moment asked for has come, and at which it stops.
int seen = 0;

bool is_the_one_asked_for(const char *name)
{
    const char *asked = std::getenv("DESC_CONVERT_STOP_AT");
    if (asked == nullptr)
        return false;
    size_t length = std::strcspn(asked, ":");
    if (std::strlen(name) != length || std::strncmp(asked, name, length) != 0)
        return false;
    int nth = asked[length] == ':' ? std::atoi(asked + length + 1) : 1;
    return ++seen == nth;
}

} // namespace

// A stop that nothing can hold off: the test that started the program sees
// it stopped, acts, and sends SIGCONT.
void moment(const char *name)
{
    if (is_the_one_asked_for(name))
        (void)std::raise(SIGSTOP);
}
