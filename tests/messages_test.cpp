// Every failure and notice the program can tell is explained in the manual's
// RECOVERY section.

#include "messages.h"

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

TEST(Manual, ExplainsEveryMessage)
{
    std::optional<std::string> page = read_file(DESC_CONVERT_MAN_PAGE);
    ASSERT_TRUE(page) << DESC_CONVERT_MAN_PAGE;
    size_t recovery = page->find(".SH RECOVERY");
    ASSERT_NE(recovery, std::string::npos);
    std::string section = page->substr(recovery, page->find("\n.SH ", recovery + 1) - recovery);
    for (const char *message : DESC_MESSAGES) {
        // roff asks for a backslash before a hyphen that is not a dash.
        std::string written;
        for (const char *c = message; *c != '\0'; ++c)
            written += *c == '-' ? std::string("\\-") : std::string(1, *c);
        EXPECT_NE(section.find(written), std::string::npos) << message;
    }
}

} // namespace
