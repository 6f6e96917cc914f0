// SPDX-License-Identifier: MIT
// The layers as the sources' includes keep them.  The door between the
// program and the platform: the program (the folders the build puts in
// quenda_program) sees the platform only through the door's headers and the
// C++ library; the platform never reaches into the program except from
// main.cpp, the binary's entry; and only the test library includes
// platform/testing.h.  Inside the platform, floors: pc/ and dos/ are the
// ground floor and include nothing above them; records, terminal, aspi and
// the options and the run's state (run_state) sit on them; machine.cpp with
// its header and the binary's and the tests' entries are on top, so that
// nothing below calls up into the machine.  A file includes headers of its own floor or below.
//
// The same checker runs on the source tree and on small planted trees, so
// that a rule that stopped seeing an include would fail here too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(QUENDA_SOURCE_DIR) / "src";

// The door: what the program may include of the platform.
const std::set<std::string> kDoor = {"platform/services.h", "platform/door.h"};

std::set<std::string> programFolders() {
    std::set<std::string> out;
    std::stringstream list(QUENDA_PROGRAM_FOLDERS);
    for (std::string f; std::getline(list, f, ',');) out.insert(f);
    return out;
}

struct Include {
    std::string file;  // relative to src/
    int line;
    bool quoted;  // "..." rather than <...>
    std::string name;
};

// Every #include of every source and header below src.
std::vector<Include> includes(const fs::path& src) {
    std::vector<Include> out;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        const std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(e.path());
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
            size_t at = line.find_first_not_of(" \t");
            if (at == std::string::npos || line.compare(at, 8, "#include") != 0) continue;
            size_t open = line.find_first_of("\"<", at + 8);
            if (open == std::string::npos) continue;
            const char close = line[open] == '"' ? '"' : '>';
            size_t end = line.find(close, open + 1);
            out.push_back(Include{fs::relative(e.path(), src).generic_string(), n, close == '"',
                                  line.substr(open + 1, end - open - 1)});
        }
    }
    return out;
}

std::string topFolder(const std::string& path) { return path.substr(0, path.find('/')); }

std::string where(const Include& i) {
    return "src/" + i.file + ":" + std::to_string(i.line) + " includes " + (i.quoted ? "\"" : "<") + i.name +
           (i.quoted ? "\"" : ">");
}

using Violations = std::vector<std::string>;

Violations programSeesOnlyTheDoor(const std::vector<Include>& all, const std::set<std::string>& program) {
    Violations out;
    for (const Include& i : all) {
        if (!program.count(topFolder(i.file))) continue;
        if (i.quoted) {
            if (!kDoor.count(i.name) && !program.count(topFolder(i.name)))
                out.push_back(where(i) + ": the program sees the platform only through its door");
            if (i.name.find("..") != std::string::npos) out.push_back(where(i) + ": a path that climbs");
        } else if (i.name.find_first_of("./") != std::string::npos) {
            // The C++ library's headers have neither an extension nor a folder.
            out.push_back(where(i) + ": not a header of the C++ library");
        }
    }
    return out;
}

Violations platformReachesTheProgramOnlyFromMain(const std::vector<Include>& all,
                                                 const std::set<std::string>& program) {
    Violations out;
    for (const Include& i : all) {
        if (topFolder(i.file) != "platform" || i.file == "platform/main.cpp" || !i.quoted) continue;
        if (program.count(topFolder(i.name))) out.push_back(where(i) + ": the platform calls into the program");
    }
    return out;
}

Violations onlyTheTestLibraryIncludesTesting(const std::vector<Include>& all) {
    Violations out;
    for (const Include& i : all)
        if (i.quoted && i.name == "platform/testing.h" && i.file != "platform/testing.cpp")
            out.push_back(where(i) + ": only the test library includes it");
    return out;
}

// The platform's floors, by path prefix: 0 the ground floor, 1 the pieces
// on it (run_state is what they share with the machine: the signals, Ctrl-C
// and the lines on standard error), 2 the top.
struct Floor {
    const char* prefix;
    int level;
};
constexpr Floor kFloors[] = {
    {"platform/services.h", 0}, {"platform/door.h", 0},     {"platform/pc/", 0},         {"platform/dos/", 0},
    {"platform/options.", 1},   {"platform/run_state.", 1}, {"platform/records/", 1},    {"platform/terminal/", 1},
    {"platform/aspi/", 1},      {"platform/machine.", 2},   {"platform/process.cpp", 2}, {"platform/main.cpp", 2},
    {"platform/testing.", 2},
};

int floorOf(const std::string& path) {
    for (const Floor& f : kFloors)
        if (path.rfind(f.prefix, 0) == 0) return f.level;
    return -1;
}

Violations floorsIncludeOnlyWhatLiesBelow(const std::vector<Include>& all) {
    Violations out;
    std::set<std::string> unplaced;
    for (const Include& i : all) {
        if (topFolder(i.file) != "platform") continue;
        const int from = floorOf(i.file);
        if (from < 0) {
            if (unplaced.insert(i.file).second)
                out.push_back("src/" + i.file + " lies on no floor of the platform");
            continue;
        }
        if (!i.quoted || topFolder(i.name) != "platform") continue;
        const int to = floorOf(i.name);
        if (to > from) out.push_back(where(i) + ": a floor above");
    }
    return out;
}

Violations allRules(const fs::path& src, const std::set<std::string>& program) {
    const auto all = includes(src);
    Violations out;
    for (const Violations& v :
         {programSeesOnlyTheDoor(all, program), platformReachesTheProgramOnlyFromMain(all, program),
          onlyTheTestLibraryIncludesTesting(all), floorsIncludeOnlyWhatLiesBelow(all)})
        out.insert(out.end(), v.begin(), v.end());
    return out;
}

std::string listed(const Violations& v) {
    std::string out;
    for (const auto& s : v) out += "\n  " + s;
    return out;
}

TEST(LayersTest, EveryFolderBelowSrcIsTheProgramsOrThePlatform) {
    const auto program = programFolders();
    ASSERT_FALSE(program.empty());
    for (const auto& e : fs::directory_iterator(kSource)) {
        if (!e.is_directory()) continue;
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "platform" || program.count(name)) << "src/" << name << " belongs to neither library";
    }
    for (const auto& f : program) EXPECT_TRUE(fs::is_directory(kSource / f)) << "no folder src/" << f;
}

TEST(LayersTest, TheProgramSeesOnlyServicesAndTheCxxLibrary) {
    const auto program = programFolders();
    const auto all = includes(kSource);
    int seen = 0;
    for (const Include& i : all) seen += program.count(topFolder(i.file)) ? 1 : 0;
    EXPECT_GT(seen, 0) << "no include found in the program's folders";
    const Violations v = programSeesOnlyTheDoor(all, program);
    EXPECT_TRUE(v.empty()) << listed(v);
}

TEST(LayersTest, ThePlatformReachesTheProgramOnlyFromMain) {
    const Violations v = platformReachesTheProgramOnlyFromMain(includes(kSource), programFolders());
    EXPECT_TRUE(v.empty()) << listed(v);
}

TEST(LayersTest, OnlyTheTestLibraryIncludesTheTestingHeader) {
    const Violations v = onlyTheTestLibraryIncludesTesting(includes(kSource));
    EXPECT_TRUE(v.empty()) << listed(v);
}

TEST(LayersTest, ThePlatformsFloorsIncludeOnlyWhatLiesBelow) {
    const auto all = includes(kSource);
    int ground = 0;
    for (const Include& i : all) ground += floorOf(i.file) == 0 ? 1 : 0;
    EXPECT_GT(ground, 0) << "no include found on the ground floor";
    const Violations v = floorsIncludeOnlyWhatLiesBelow(all);
    EXPECT_TRUE(v.empty()) << listed(v);
}

// A small tree that keeps every rule, and one include planted in it at a
// time: each bad one must be found, naming its file and line, and each good
// one must pass.
TEST(LayersTest, ThePlantedIncludesAreFoundAndTheGoodOnesPass) {
    const std::set<std::string> program = {"scsi", "console"};
    const std::vector<std::pair<std::string, std::string>> clean = {
        {"scsi/command.cpp", "#include <cstdint>\n#include \"scsi/scsi.h\"\n#include \"platform/services.h\"\n"},
        {"scsi/scsi.h", "#include \"console/console.h\"\n"},
        {"console/console.h", "#include <string>\n"},
        {"platform/services.h", "#include <cstdint>\n"},
        {"platform/pc/clock.cpp", "#include \"platform/pc/hooks.h\"\n#include \"platform/services.h\"\n"},
        {"platform/pc/hooks.h", "#include <string>\n"},
        {"platform/dos/dos_files.cpp", "#include \"platform/pc/hooks.h\"\n"},
        {"platform/records/records.cpp", "#include \"platform/pc/clock.h\"\n#include \"platform/options.h\"\n"},
        {"platform/aspi/manager.cpp",
         "#include \"platform/records/records.h\"\n#include \"platform/run_state.h\"\n"},
        {"platform/machine.cpp",
         "#include \"platform/aspi/manager.h\"\n#include \"platform/terminal/renderer.h\"\n"},
        {"platform/main.cpp", "#include \"driver/driver.h\"\n"},
        {"platform/testing.cpp", "#include \"platform/testing.h\"\n"},
    };
    struct Case {
        const char* file;
        const char* include;  // the line planted as the file's third line
        size_t found;         // the violations it makes (0: it keeps the rules)
    };
    const Case cases[] = {
        // The ground floor reaching up.
        {"platform/pc/clock.cpp", "#include \"platform/machine.h\"", 1},
        {"platform/pc/speaker.cpp", "#include \"platform/records/record_file.h\"", 1},
        {"platform/dos/dos_files.cpp", "#include \"platform/options.h\"", 1},
        {"platform/dos/devices.h", "#include \"platform/aspi/manager.h\"", 1},
        // The middle floor reaching the top.
        {"platform/records/records.cpp", "#include \"platform/testing.h\"", 2},
        {"platform/machine.cpp", "#include \"platform/testing.h\"", 1},
        {"platform/aspi/manager.cpp", "#include \"platform/machine.cpp\"", 1},
        {"platform/terminal/terminal.cpp", "#include \"platform/machine.h\"", 1},
        {"platform/run_state.cpp", "#include \"platform/machine.h\"", 1},
        // A file on no floor.
        {"platform/extra/thing.cpp", "#include <string>", 1},
        // The program beyond the door, or into the platform's C headers.
        {"scsi/command.cpp", "#include \"platform/pc/memory.h\"", 1},
        {"console/console.h", "#include \"console/../platform/pc/video.h\"", 1},
        {"console/console.h", "#include <sys/stat.h>", 1},
        // The platform into the program.
        {"platform/aspi/manager.cpp", "#include \"scsi/scsi.h\"", 1},
        // Includes that keep the rules.
        {"platform/pc/keyboard.cpp", "#include \"platform/pc/video.h\"", 0},
        {"platform/dos/dos_calls.cpp", "#include \"platform/services.h\"", 0},
        {"platform/terminal/terminal.cpp", "#include \"platform/run_state.h\"", 0},
        {"platform/run_state.cpp", "#include \"platform/records/record_file.h\"", 0},
        {"platform/process.cpp", "#include \"platform/options.h\"", 0},
        {"console/windows.cpp", "#include \"platform/services.h\"", 0},
        {"scsi/templates.cpp", "#include \"platform/door.h\"", 0},
        {"platform/pc/keyboard.cpp", "#include \"platform/door.h\"", 0},
        {"scsi/command.cpp", "#include <vector>", 0},
    };
    support::TempDir clean_tree;
    for (const auto& [file, text] : clean) {
        fs::create_directories((clean_tree.path() / file).parent_path());
        support::writeFile(clean_tree.path() / file, "// a fixture\n" + text);
    }
    const Violations none = allRules(clean_tree.path(), program);
    ASSERT_TRUE(none.empty()) << listed(none);

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.include);
        support::TempDir tree;
        for (const auto& [file, text] : clean) {
            fs::create_directories((tree.path() / file).parent_path());
            support::writeFile(tree.path() / file, "// a fixture\n" + text);
        }
        const fs::path planted = tree.path() / c.file;
        fs::create_directories(planted.parent_path());
        std::string text = support::readFile(planted);
        if (text.empty()) text = "// a fixture\n#include <cstdint>\n";
        const size_t second = text.find('\n', text.find('\n') + 1);
        text.insert(second == std::string::npos ? text.size() : second + 1, std::string(c.include) + "\n");
        support::writeFile(planted, text);

        const Violations v = allRules(tree.path(), program);
        ASSERT_EQ(v.size(), c.found) << listed(v);
        for (const auto& found : v) {
            EXPECT_EQ(found.rfind("src/" + std::string(c.file), 0), 0u) << found;
            const bool onNoFloor = found.find("lies on no floor") != std::string::npos;
            EXPECT_TRUE(onNoFloor || found.find(":3 includes") != std::string::npos) << found;
        }
    }
}

}  // namespace
