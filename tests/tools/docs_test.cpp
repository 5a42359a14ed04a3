// What users read about updctl agrees with the tool: the proxy syntax is one
// text in the source, every --help, the README and the man page, and every
// option a command's --help lists is described in both documents.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/servers.h"
#include "tool_fixture.h"

using tooltest::run_updctl;
using updtest::read_file;

namespace {

const std::string kSource = UPD_SOURCE_DIR;

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The man page as it reads: roff's escapes for '\' and '-' undone.
std::string man_page_text()
{
    return replace_all(replace_all(read_file(kSource + "/tools/updctl.1"), "\\e", "\\"), "\\-", "-");
}

// The proxy syntax as the tool's source spells it (a C string literal).
std::string proxy_syntax_in_source()
{
    const std::string source = read_file(kSource + "/tools/updctl/proxy_setting.cpp");
    const std::string key = "kProxySyntax[] = \"";
    const size_t start = source.find(key);
    if (start == std::string::npos) return "";
    const size_t end = source.find("\";", start);
    if (end == std::string::npos) return "";
    return replace_all(source.substr(start + key.size(), end - start - key.size()), "\\\\", "\\");
}

// The commands whose --help describes --proxy (check's refers to update's).
const char *const kCommandsWithProxy[] = {"update", "loop", "get"};
const char *const kCommands[] = {"update", "check", "loop", "status", "get"};

bool option_char(char c)
{
    return (c >= 'a' && c <= 'z') || c == '-';
}

// The "--name" words of `text`.
std::set<std::string> options_in(const std::string &text)
{
    std::set<std::string> found;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        if (at > 0 && option_char(text[at - 1])) continue;
        size_t end = at + 2;
        while (end < text.size() && option_char(text[end])) ++end;
        while (end > at + 2 && text[end - 1] == '-') --end;
        if (end > at + 2) found.insert(text.substr(at, end - at));
    }
    return found;
}

// True when `text` names `option` as a whole word, not as the start of a
// longer option ("--proxy" inside "--proxy-password-file" does not count).
bool mentions(const std::string &text, const std::string &option)
{
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const size_t end = at + option.size();
        if (end == text.size() || !option_char(text[end])) return true;
    }
    return false;
}

TEST(UpdctlDocs, TheProxySyntaxIsOneTextEverywhere)
{
    const std::string syntax = proxy_syntax_in_source();
    ASSERT_NE(syntax.find("http://[user[:password]@]host[:port]"), std::string::npos) << syntax;
    const std::string line = "--proxy URL  " + syntax;
    EXPECT_NE(read_file(kSource + "/README.md").find(line), std::string::npos) << "README.md lacks: " << line;
    EXPECT_NE(man_page_text().find(line), std::string::npos) << "tools/updctl.1 lacks: " << line;

    const auto top = run_updctl({"--help"});
    EXPECT_EQ(top.status, 0) << top.describe();
    EXPECT_NE(top.out.find(syntax), std::string::npos) << top.out;
    for (const char *command : kCommandsWithProxy) {
        SCOPED_TRACE(command);
        const auto r = run_updctl({command, "--help"});
        EXPECT_EQ(r.status, 0) << r.describe();
        EXPECT_NE(r.out.find(syntax), std::string::npos) << r.out;
    }
}

TEST(UpdctlDocs, EveryOptionOfTheHelpIsDocumented)
{
    const std::string readme = read_file(kSource + "/README.md");
    const std::string man = man_page_text();
    for (const char *command : kCommands) {
        SCOPED_TRACE(command);
        const auto r = run_updctl({command, "--help"});
        ASSERT_EQ(r.status, 0) << r.describe();
        const std::set<std::string> options = options_in(r.out);
        EXPECT_NE(options.count("--help"), 0u) << r.out;
        for (const auto &name : options) {
            if (name == "--help") continue;
            EXPECT_TRUE(mentions(man, name)) << "tools/updctl.1 does not describe " << name;
            EXPECT_TRUE(mentions(readme, name)) << "README.md does not describe " << name;
        }
    }
}

}  // namespace
