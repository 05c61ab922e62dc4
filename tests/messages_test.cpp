// The manual holds what a user meets: every failure and notice the program
// can tell is explained in its RECOVERY section, every option stands in its
// SYNOPSIS and OPTIONS, and every file a run may leave in its FILES.

#include "messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

std::string man_page()
{
    std::optional<std::string> page = read_file(DESC_CONVERT_MAN_PAGE);
    return page ? *page : std::string();
}

// The section `name` of the page, from its heading to the next one.
std::string section(const std::string &page, const std::string &name)
{
    size_t start = page.find(".SH " + name + "\n");
    if (start == std::string::npos)
        return std::string();
    return page.substr(start, page.find("\n.SH ", start + 1) - start);
}

// Words as the page writes them: roff asks for a backslash before a hyphen
// that is not a dash.
std::string as_written(const char *words)
{
    std::string written;
    for (const char *c = words; *c != '\0'; ++c)
        written += *c == '-' ? std::string("\\-") : std::string(1, *c);
    return written;
}

TEST(Manual, ExplainsEveryMessage)
{
    std::string recovery = section(man_page(), "RECOVERY");
    ASSERT_FALSE(recovery.empty()) << DESC_CONVERT_MAN_PAGE << " has no RECOVERY";
    for (const char *message : DESC_MESSAGES)
        EXPECT_NE(recovery.find(as_written(message)), std::string::npos) << message;
}

TEST(Manual, NamesEveryOptionInTheSynopsisAndOptions)
{
    std::string page = man_page();
    for (const char *name : {"SYNOPSIS", "OPTIONS"}) {
        std::string text = section(page, name);
        ASSERT_FALSE(text.empty()) << DESC_CONVERT_MAN_PAGE << " has no " << name;
        for (const char *option : {"-n", "--check", "--dry-run", "--revert", "-C", "--directory",
                                   "-h", "--help", "-V", "--version"})
            EXPECT_NE(text.find(as_written(option)), std::string::npos) << name << ": " << option;
    }
}

// The form of the check's lines is a promise to scripts: the entry of
// --check names each phrase of the closed list.
TEST(Manual, PromisesTheCheckPhrases)
{
    std::string options = section(man_page(), "OPTIONS");
    ASSERT_FALSE(options.empty()) << DESC_CONVERT_MAN_PAGE << " has no OPTIONS";
    size_t promise = options.find("a phrase from a closed list:");
    ASSERT_NE(promise, std::string::npos) << "OPTIONS promises no form of the check's lines";
    std::string list = options.substr(promise, options.find("\n.TP", promise) - promise);
    for (const auto *phrases : {&CHECK_PHRASES, &REVERT_CHECK_PHRASES})
        for (const std::string &phrase : *phrases)
            EXPECT_NE(list.find("\"" + as_written(phrase.c_str()) + "\""), std::string::npos)
                << phrase;
}

TEST(Manual, NamesEveryFileARunMayLeave)
{
    std::string files = section(man_page(), "FILES");
    ASSERT_FALSE(files.empty()) << DESC_CONVERT_MAN_PAGE << " has no FILES";
    for (const char *file :
         {"ethernet.desc", "fddi.desc", "ethernet.desc-1.3.0", "fddi.desc-1.3.0",
          "ethernet.desc.desc_convert-tmp", "fddi.desc.desc_convert-tmp",
          "ethernet.desc.desc_convert-copy", "fddi.desc.desc_convert-copy",
          "ethernet.desc.desc_convert-gone-", "fddi.desc.desc_convert-gone-", "desc_convert.lock"})
        EXPECT_NE(files.find(as_written(file)), std::string::npos) << file;
}

// What a command prints, its standard error joined to its output.
std::string output_of(const std::string &command)
{
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return std::string();
    std::string said;
    char piece[4096];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, pipe)) > 0;)
        said.append(piece, n);
    ::pclose(pipe);
    return said;
}

// The page as a pager shows it at 80 columns, without the overstrikes
// that make bold and underlined letters: what a search in it meets.
std::string rendered_page()
{
    std::string shown =
        output_of(std::string("mandoc -Tascii -Owidth=80 ") + DESC_CONVERT_MAN_PAGE);
    std::string plain;
    for (char c : shown) {
        if (c == '\b' && !plain.empty())
            plain.pop_back();
        else if (c != '\b')
            plain += c;
    }
    return plain;
}

// A rendered section, from its heading to the next one at the margin.
std::string rendered_section(const std::string &page, const std::string &name)
{
    size_t start = page.find("\n" + name + "\n");
    if (start == std::string::npos)
        return std::string();
    size_t end = start + name.size() + 2;
    while (end < page.size() && (page[end] == ' ' || page[end] == '\n'))
        end = page.find('\n', end) + 1;
    return page.substr(start, end - start);
}

// A message as the program prints it: what follows "desc_convert: <path>: "
// on the first line of standard error of a run in `work`.
std::string printed_message(const scratch_dir &work)
{
    run_result r = run_desc_convert(in_work(work.path()));
    std::string line = r.err.substr(0, r.err.find('\n'));
    std::string prefix = "desc_convert: " + work.path() + "/" + ETHERNET + ": ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "not told: " + r.err;
}

// An administrator searches the page for the message as printed: each is
// found in RECOVERY as the page is shown, on one line, also those that
// carry a record's number.
TEST(Manual, FindsEveryMessageAsPrinted)
{
    if (!have_program("mandoc"))
        GTEST_SKIP() << "mandoc is not installed";
    std::string recovery = rendered_section(rendered_page(), "RECOVERY");
    ASSERT_FALSE(recovery.empty()) << "no RECOVERY in the rendered page";
    for (const char *message : DESC_MESSAGES)
        EXPECT_NE(recovery.find(message), std::string::npos) << message;

    const std::vector<std::pair<std::string, std::string>> numbered = {
        {old_record("a\nb", "NIC") + old_record("00a0c914c829", "fine"), "record 1:"},
        {old_record("00a0c914c829", "fine") + old_record("aa", "evil\nforged"), "record 2:"},
    };
    for (const auto &[database, number] : numbered) {
        scratch_dir work;
        write_file(work / ETHERNET, database);
        std::string printed = printed_message(work);
        EXPECT_EQ(printed.rfind(number, 0), 0u) << printed;
        EXPECT_NE(recovery.find(printed), std::string::npos) << printed;
    }
}

TEST(Manual, PassesTheLint)
{
    if (!have_program("mandoc"))
        GTEST_SKIP() << "mandoc is not installed";
    std::string command =
        std::string("mandoc -Tlint -W warning ") + DESC_CONVERT_MAN_PAGE + " 2>&1";
    FILE *lint = ::popen(command.c_str(), "r");
    ASSERT_NE(lint, nullptr) << command;
    std::string said;
    char piece[512];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, lint)) > 0;)
        said.append(piece, n);
    int status = ::pclose(lint);
    EXPECT_TRUE(status == 0 && said.empty()) << said;
}

} // namespace
