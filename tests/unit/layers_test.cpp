// The door between the program and the platform, as the sources' includes
// keep it: the program (the folders the build puts in quenda_program) sees
// the platform only through platform/services.h and the C++ library; the
// platform never reaches into the program except from main.cpp, the
// binary's entry; and only the test library includes platform/testing.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(QUENDA_SOURCE_DIR) / "src";

std::set<std::string> programFolders() {
    std::set<std::string> out;
    std::stringstream list(QUENDA_PROGRAM_FOLDERS);
    for (std::string f; std::getline(list, f, ',');) out.insert(f);
    return out;
}

struct Include {
    std::string file;  // relative to src/
    int line;
    bool quoted;       // "..." rather than <...>
    std::string name;
};

// Every #include of every source and header below src/.
std::vector<Include> includes() {
    std::vector<Include> out;
    for (const auto& e : fs::recursive_directory_iterator(kSource)) {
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
            out.push_back(Include{fs::relative(e.path(), kSource).generic_string(), n, close == '"',
                                  line.substr(open + 1, end - open - 1)});
        }
    }
    return out;
}

std::string topFolder(const std::string& path) { return path.substr(0, path.find('/')); }

std::string where(const Include& i) {
    return "src/" + i.file + ":" + std::to_string(i.line) + " includes " + (i.quoted ? "\"" : "<") +
           i.name + (i.quoted ? "\"" : ">");
}

TEST(LayersTest, EveryFolderBelowSrcIsTheProgramsOrThePlatform) {
    const auto program = programFolders();
    ASSERT_FALSE(program.empty());
    for (const auto& e : fs::directory_iterator(kSource)) {
        if (!e.is_directory()) continue;
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "platform" || program.count(name))
            << "src/" << name << " belongs to neither library";
    }
    for (const auto& f : program) EXPECT_TRUE(fs::is_directory(kSource / f)) << "no folder src/" << f;
}

TEST(LayersTest, TheProgramSeesOnlyServicesAndTheCxxLibrary) {
    const auto program = programFolders();
    int seen = 0;
    for (const Include& i : includes()) {
        if (!program.count(topFolder(i.file))) continue;
        ++seen;
        if (i.quoted) {
            EXPECT_TRUE(i.name == "platform/services.h" || program.count(topFolder(i.name)))
                << where(i);
            EXPECT_EQ(i.name.find(".."), std::string::npos) << where(i);
        } else {
            // The C++ library's headers have neither an extension nor a folder.
            EXPECT_EQ(i.name.find_first_of("./"), std::string::npos) << where(i);
        }
    }
    EXPECT_GT(seen, 0) << "no include found in the program's folders";
}

TEST(LayersTest, ThePlatformReachesTheProgramOnlyFromMain) {
    const auto program = programFolders();
    for (const Include& i : includes()) {
        if (topFolder(i.file) != "platform" || i.file == "platform/main.cpp" || !i.quoted) continue;
        EXPECT_FALSE(program.count(topFolder(i.name))) << where(i);
    }
}

TEST(LayersTest, OnlyTheTestLibraryIncludesTheTestingHeader) {
    for (const Include& i : includes()) {
        if (i.quoted && i.name == "platform/testing.h") {
            EXPECT_EQ(i.file, "platform/testing.cpp") << where(i);
        }
    }
}

}  // namespace
