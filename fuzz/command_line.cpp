// SPDX-License-Identifier: MIT
// The program's command line: random argument vectors of random texts (some
// longer than 80 characters), run through the whole start-up on the
// simulated bus with one drive, up to the confirmation, which is declined.
//
// Input: arguments separated by zero bytes.
#include <string>
#include <vector>

#include "driver/driver.h"
#include "state/state.h"
#include "fuzz_support.h"
#include "support/machine_options.h"
#include "platform/aspi/manager.h"
#include "platform/options.h"
#include "platform/services.h"

namespace {

using fuzzing::fail;

std::filesystem::path gDir;

bool startsWith(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// What the rules of the command line make of the arguments: whether they
// are accepted, and the file name they give.
struct Expected {
    bool usage = false;
    bool accepted = false;
    std::string fileName;
};

Expected expectedOf(const std::vector<std::string>& args) {
    Expected e;
    if (args.empty()) {
        e.usage = true;
        return e;
    }
    bool mode = false, family = false, drive = false, idOk = true, nameFits = true;
    for (std::string a : args) {
        // The last -f decides the name, and a name the settings cannot hold
        // whole is refused rather than cut.
        if (startsWith(a, "-f")) nameFits = a.size() <= 80;
        if (a.size() > 80) a.resize(80);
        mode = mode || a == "-t" || a == "-ta" || a == "-s";
        family = family || a == "-e1" || a == "-e2" || a == "-e3";
        drive = drive || a == "-d2" || a == "-d4" || a == "-d6";
        if (startsWith(a, "-f")) e.fileName = a.substr(2);
        // -id takes decimal digits of 0 to 7 and nothing else; the last
        // -id decides.
        if (startsWith(a, "-id")) {
            const std::string digits = a.substr(3);
            idOk = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                   digits.find_first_not_of('0') >= digits.size() - 1 && digits.back() <= '7';
        }
    }
    e.accepted = mode && family && drive && idOk && nameFits;
    return e;
}

bool screenHas(const std::string& text) {
    for (int r = 1; r <= 25; ++r)
        if (plat::testing::rowText(r).find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gDir = fuzzing::enterWorkDir("command-line");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    if (size > 0) {
        std::string_view all(reinterpret_cast<const char*>(data), size);
        size_t start = 0;
        for (size_t i = 0; i <= all.size(); ++i)
            if (i == all.size() || all[i] == '\0') {
                args.emplace_back(all.substr(start, i - start));
                start = i + 1;
            }
    }
    if (args.size() > 64) return -1;

    support::MachineOptions().keys("n\\r\\r\\r").bus("sim", {"4:KMT-6000"}).programArgs(args).boot();
    resetProgramState();
    const int code = plat::testing::runProgram([] { quendaMain(); });
    const SettingsRecord settings = Settings;
    plat::testing::shutdownMachine();
    plat::aspi::stopManager();

    if (code != 0) fail("the run ended with exit code " + std::to_string(code));
    const Expected e = expectedOf(args);
    if (e.usage) {
        if (!screenHas("USAGE: QUENDA")) fail("no arguments, yet no usage text");
        return 0;
    }
    if (settings.fileName.length > 80) fail("a file name longer than 80 characters was kept");
    if (settings.fileName.str() != e.fileName) fail("the file name is not the tail of the last -f argument");
    if (!e.accepted) {
        if (!screenHas("Invalid parameter !")) fail("refused arguments ended without \"Invalid parameter !\"");
        if (screenHas("Welcome to QUENDA ver")) fail("refused arguments reached the welcome box");
        return 0;
    }
    if (settings.targetId > 7) fail("an accepted SCSI ID above 7");
    if (!screenHas("Welcome to QUENDA ver")) fail("accepted arguments did not reach the welcome box");
    return 0;
}
