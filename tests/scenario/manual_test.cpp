// SPDX-License-Identifier: MIT
// The manual pages against the programs' --help: every option --help lists
// is in the page's option list with the same value form, and every option
// the page lists is one --help offers.  --help fits 80 columns and ends with
// the way to the program's usage text and the manual.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "scenario_util.h"

namespace {

using namespace scenario;

// The arguments of a man(7) macro line, quotes honoured.
std::vector<std::string> macroArgs(const std::string& line) {
    std::vector<std::string> args;
    size_t i = line.find(' ');
    while (i != std::string::npos && i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string arg;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) arg += line[i];
            ++i;
        } else {
            for (; i < line.size() && line[i] != ' '; ++i) arg += line[i];
        }
        args.push_back(arg);
    }
    return args;
}

// Text as the page shows it: font changes dropped, \- a hyphen, \e a
// backslash, \& and \% nothing.
std::string plain(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char e = text[++i];
        if (e == 'f')
            ++i;  // \fB \fI \fR \fP
        else if (e == '-')
            out += '-';
        else if (e == 'e')
            out += '\\';
        else if (e == '(' && i + 2 < text.size())
            i += 2;  // \(aq and the like: not in tags
        // \& and \% give nothing
    }
    return out;
}

// The tag line of a .TP entry as it reads on the page.
std::string tagText(const std::string& line) {
    const std::string macro = line.substr(0, line.find(' '));
    const auto args = macroArgs(line);
    std::string out;
    const bool alternating = macro.size() == 3;  // .BI .BR .IR .RB .IB .RI
    for (size_t k = 0; k < args.size(); ++k) out += (k && !alternating ? " " : "") + args[k];
    return plain(out);
}

// The tags of the .TP entries of one section of a page.
std::set<std::string> manualTags(const std::string& page, const std::string& section) {
    std::set<std::string> tags;
    std::istringstream in(page);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(".SH ", 0) == 0) inSection = plain(lines[i].substr(4)) == section;
        if (!inSection || lines[i] != ".TP" || i + 1 >= lines.size()) continue;
        tags.insert(tagText(lines[i + 1]));
    }
    return tags;
}

// The options a --help text lists: each line that begins with two blanks
// and "--", up to the first run of two blanks (the whole line when the
// description starts on the next one).
std::set<std::string> helpTags(const std::string& help) {
    std::set<std::string> tags;
    std::istringstream in(help);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("  --", 0) != 0) continue;
        const size_t gap = l.find("  ", 2);
        tags.insert(l.substr(2, gap == std::string::npos ? std::string::npos : gap - 2));
    }
    return tags;
}

std::vector<std::string> missingFrom(const std::set<std::string>& from, const std::set<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& t : from)
        if (!in.count(t)) out.push_back(t);
    return out;
}

struct Tool {
    const char* binary;
    const char* page;     // under the source tree
    const char* section;  // where the page lists the options
};

TEST(Manual, OptionListsMatchHelpBothWays) {
    const Tool tools[] = {
        {QUENDA_BINARY, "man/quenda.1", "PLATFORM OPTIONS"},
        {QUENDA_MKIMAGE, "man/quenda-mkimage.1", "OPTIONS"},
    };
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.page);
        const RunResult help = runBinary(tool.binary, {"--help"});
        ASSERT_EQ(help.exitCode, 0);
        const auto fromHelp = helpTags(help.out);
        const auto fromPage = manualTags(readFile(fs::path(QUENDA_SOURCE_DIR) / tool.page), tool.section);
        ASSERT_GE(fromHelp.size(), 5u) << help.out;
        EXPECT_EQ(missingFrom(fromHelp, fromPage), std::vector<std::string>{})
            << "--help lists these, the manual's " << tool.section << " does not (add a .TP entry)";
        EXPECT_EQ(missingFrom(fromPage, fromHelp), std::vector<std::string>{})
            << "the manual's " << tool.section << " lists these, --help does not";
    }
}

TEST(Manual, HelpFitsEightyColumnsAndPointsOnward) {
    for (const char* binary : {QUENDA_BINARY, QUENDA_MKIMAGE}) {
        SCOPED_TRACE(binary);
        const RunResult help = runBinary(binary, {"--help"});
        ASSERT_EQ(help.exitCode, 0);
        std::istringstream in(help.out);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) {
            EXPECT_LE(l.size(), 80u) << l;
            lines.push_back(l);
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("man quenda"), std::string::npos) << "the last line names the manual";
    }
    // quenda's own help also tells how to see the program's usage text, and
    // that way works: the program's usage text comes out and the exit is 0.
    const RunResult help = runBinary(QUENDA_BINARY, {"--help"});
    const size_t usage = help.out.find("usage text");
    ASSERT_NE(usage, std::string::npos);
    const size_t q1 = help.out.rfind('"', usage), q0 = help.out.rfind('"', q1 - 1);
    ASSERT_NE(q0, std::string::npos);
    std::istringstream words(help.out.substr(q0 + 1, q1 - q0 - 1));
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "quenda");
    args.erase(args.begin());
    args.insert(args.begin(), "--screen=none");
    TempDir dir;
    const RunResult shown = runQuenda(args, dir.path());
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.out.find("USAGE: QUENDA"), std::string::npos) << shown.out;
}

TEST(Manual, VersionIsOneLineOfNameAndVersion) {
    const std::string version = readFile(fs::path(QUENDA_SOURCE_DIR) / "debian/changelog");
    // The package's version is the program's: "quenda (1.0.0) ...".
    const size_t open = version.find('('), close = version.find(')');
    ASSERT_NE(close, std::string::npos);
    std::string packaged = version.substr(open + 1, close - open - 1);
    packaged = packaged.substr(0, packaged.find('-'));
    for (const auto& [binary, name] :
         {std::pair{QUENDA_BINARY, "quenda"}, std::pair{QUENDA_MKIMAGE, "quenda-mkimage"}}) {
        const RunResult r = runBinary(binary, {"--version"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, std::string(name) + " " + packaged + "\n");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
