// The man page lists every message exactly as the program prints it: a
// message reworded in the code and not in the page (or the reverse) fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The page's text lines with the markup taken out: macro names, quotes,
// font changes and the escapes it uses for ASCII characters.
std::vector<std::string> man_page_lines() {
    std::ifstream in(KORVEX_MAN_PAGE);
    EXPECT_TRUE(in) << "cannot read " << KORVEX_MAN_PAGE;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(".\\\"")) {
            continue;
        }
        if (line.starts_with(".")) {
            const std::size_t space = line.find(' ');
            line = space == std::string::npos ? "" : line.substr(space + 1);
            std::erase(line, '"');
        }
        for (const char* font : {"\\fB", "\\fI", "\\fP", "\\fR"}) {
            replace_all(line, font, "");
        }
        replace_all(line, "\\(ga", "`");
        replace_all(line, "\\(aq", "'");
        replace_all(line, "\\-", "-");
        lines.push_back(line);
    }
    return lines;
}

void expect_listed(const std::string& message) {
    static const std::vector<std::string> page = man_page_lines();
    std::istringstream parts(message);
    std::string part;
    while (std::getline(parts, part)) {
        EXPECT_NE(std::find(page.begin(), page.end(), part), page.end())
            << "the man page does not list the line \"" << part << "\"";
    }
}

TEST(ManPage, ListsEveryFixedMessage) {
    for (const std::string_view text :
         {cli::no_action_message, cli::invalid_operand_message, cli::no_input_message, cli::no_output_message,
          cli::no_memory_message, cli::unknown_type_message}) {
        expect_listed(std::string(text));
    }
}

// Messages that name a file: the page writes INFILE, OUTFILE and (reason)
// where the program puts the name it was given and the system's error text.
TEST(ManPage, ListsMessagesThatNameAFile) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
        std::string placeholder;
    };
    const std::vector<Case> cases = {
        {{"-c", "missing", "out"}, "missing", "INFILE"},
        {{"-c", "huge", "out"}, "huge", "INFILE"},
        {{"-c", "a", "no-such-dir/out"}, "no-such-dir/out", "OUTFILE"},
        {{"-c", "a", "/dev/full"}, "/dev/full", "OUTFILE"},
    };
    TempDir dir;
    write_file(dir / "a", bytes("abc"));
    // Sparse, so it costs no disk; it is refused on its size before any read.
    write_file(dir / "huge", {});
    fs::resize_file(dir / "huge", std::uintmax_t{1} << 32);

    for (const Case& c : cases) {
        const RunResult r = run_korvex(c.args, dir.path());
        ASSERT_EQ(r.status, 0) << c.args[1];
        ASSERT_NE(r.output.find(c.name), std::string::npos) << r.output;
        std::string message = r.output;
        message.replace(message.find(c.name), c.name.size(), c.placeholder);
        const std::size_t reason = message.rfind(" (");
        if (reason != std::string::npos && message.ends_with(")!\n")) {
            message.replace(reason, message.size() - reason, " (reason)!\n");
        }
        expect_listed(message);
    }
}

// The message of an in-place write that failed once the old content was
// given up: the failure it needs (a disk failing part way) is made by the
// failure tests, the text is printed here as the tool prints it.
TEST(ManPage, ListsTheMessageOfAnInPlaceWriteThatLostTheOldContent) {
    testing::internal::CaptureStdout();
    cli::report(files::Result{files::Outcome::content_lost, "f", EIO});
    std::fflush(stdout);
    std::string message = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(message.starts_with("Error: Couldn't write file 'f' (")) << message;
    message.replace(message.find("'f'"), 3, "'OUTFILE'");
    const std::size_t reason = message.find(" (");
    message.replace(reason, message.find(')') + 1 - reason, " (reason)");
    expect_listed(message);
}

}  // namespace
}  // namespace korvex::test
