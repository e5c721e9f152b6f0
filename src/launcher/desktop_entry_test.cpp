/*
 * Checks how launcher and shortcut texts are read and how an Exec line becomes an argument list.
 * The Exec tests build an entry in memory and pass it straight to exec_command, so they don't
 * depend on the parser; the parser tests feed whole file texts, with both CRLF and LF line ends.
 * Refusals are checked only by the missing value, not by their message.
 */
#include <gtest/gtest.h>

#include "launcher/desktop_entry.h"

using namespace vantore;

namespace {

DesktopEntry entry_with(std::string exec)
{
    DesktopEntry entry;
    entry.type = "Application";
    entry.name = "My Tool";
    entry.icon = "tool-icon";
    entry.exec = std::move(exec);
    return entry;
}

TEST(DesktopEntry, ExecLinesBecomeArgumentLists)
{
    // "--file=%f" keeps its word when the code is dropped, while a lone %f leaves no argument; a
    // quoted empty string stays as an empty one.
    struct Case {
        const char* exec;
        std::vector<std::string> command;
    } cases[] = {
        {"obs", {"obs"}},
        {"obs %U", {"obs"}},
        {"/usr/bin/tool --scene \"Just Chatting\" %F", {"/usr/bin/tool", "--scene", "Just Chatting"}},
        {"tool \"a \\\"b\\\" \\$HOME \\\\ \\`x\\`\"", {"tool", "a \"b\" $HOME \\ `x`"}},
        {"tool %i", {"tool", "--icon", "tool-icon"}},
        {"tool --name=%c", {"tool", "--name=My Tool"}},
        {"tool %k", {"tool", "/apps/tool.desktop"}},
        {"tool 100%%", {"tool", "100%"}},
        {"tool %d %D %n %N %v %m %f %u", {"tool"}},
        {"tool --file=%f", {"tool", "--file="}},
        {"tool \"\"", {"tool", ""}},
        {"  tool\t a  ", {"tool", "a"}},
    };
    for (const auto& c : cases) {
        auto command = exec_command(entry_with(c.exec), "/apps/tool.desktop");
        ASSERT_TRUE(command.has_value()) << c.exec << ": " << command.error().message;
        EXPECT_EQ(*command, c.command) << c.exec;
    }
}

TEST(DesktopEntry, InvalidExecLinesAreRefused)
{
    // "%U" is refused because dropping it leaves nothing to run.
    for (const char* exec : {"tool %z", "tool %", "tool \"open", "tool \"a\\qb\"", "", "   ", "%U"}) {
        EXPECT_FALSE(exec_command(entry_with(exec), "/a.desktop").has_value()) << exec;
    }
    DesktopEntry no_exec = entry_with("x");
    no_exec.exec.reset();
    EXPECT_FALSE(exec_command(no_exec, "/a.desktop").has_value());
}

TEST(DesktopEntry, ReadsTheDesktopEntryGroupOnly)
{
    // Exec=other and Hidden=true stand in a later group, so they must not reach the entry.
    auto entry = parse_desktop_entry(
        "# comment\r\n[Desktop Entry]\r\nType=Application\r\nName=Tool\\sOne\r\nName[de]=Werkzeug\r\n"
        "Exec=tool %U\r\nPath=/srv/work\r\nTryExec=tool\r\n\r\n[Desktop Action new]\r\nExec=other\r\nHidden=true\r\n");
    ASSERT_TRUE(entry.has_value()) << entry.error().message;
    EXPECT_EQ(entry->type, "Application");
    EXPECT_EQ(entry->name, "Tool One");
    EXPECT_EQ(*entry->exec, "tool %U");
    EXPECT_EQ(*entry->path, "/srv/work");
    EXPECT_EQ(*entry->try_exec, "tool");
    EXPECT_FALSE(entry->hidden);

    EXPECT_FALSE(parse_desktop_entry("[Other]\nExec=x\n").has_value());
    EXPECT_FALSE(parse_desktop_entry(std::string("[Desktop Entry]\nExec=\xff\xfe\n")).has_value());
    // The length is given because the text holds a NUL: 15 bytes of heading, the NUL and 6 of
    // "Exec=x" make 22.
    EXPECT_FALSE(parse_desktop_entry(std::string("[Desktop Entry]\0Exec=x\n", 22)).has_value());
}

TEST(WebShortcut, ReadsItsAddress)
{
    auto url = parse_url_file("[InternetShortcut]\r\nURL=https://example.org/live?x=1\r\nIconIndex=0\r\n");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, "https://example.org/live?x=1");
    EXPECT_FALSE(parse_url_file("[InternetShortcut]\nIconIndex=0\n").has_value());
    EXPECT_FALSE(parse_url_file("URL=https://example.org\n").has_value());
}

}  // namespace
