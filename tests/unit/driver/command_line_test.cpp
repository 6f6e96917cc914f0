// SPDX-License-Identifier: MIT
// The command line into Settings, the usage text, the validation messages
// and the two status-line labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "driver/driver.h"
#include "state/state.h"
#include "support/console_machine.h"

namespace {

using plat::testing::rowText;
using plat::testing::runProgram;

// The exit code alone can't tell success from rejection, as both give 0. The flag is set only when
// parseCommandLine comes back to its caller.
struct Parsed {
    int exitCode = -1;
    bool returned = false;
};

// Boots a new machine for every argument list, with the arguments in the setup before the boot.
// Settings and the screen can be inspected after it returns.
Parsed parse(const std::vector<std::string>& args) {
    quenda_test::MachineSetup setup;
    setup.args = args;
    quenda_test::bootProgramMachine(setup);
    Parsed p;
    p.exitCode = runProgram([&] {
        // Clears the screen and puts the cursor at the top left, so whatever the parser prints
        // starts on row 1.
        paintWindow(1, 1, 80, 24, 0, 7, 0, 1, "");
        parseCommandLine();
        p.returned = true;
    });
    return p;
}

TEST(CommandLine, AcceptedSettings) {
    const struct {
        // The order of the options doesn't matter. Unknown ones are ignored, and that includes
        // capitals such as -T and trailing characters as in -a1x. An adapter number outside the
        // accepted ones is ignored too: -a6 leaves the 1, while -a5 followed by -a2 gives 2.
        std::vector<std::string> args;
        // The mode and unit fields collect bits, so repeats change nothing and different options
        // add up. With -t and -e1 the mode is 0x05; -li makes it 0x45 and raises the inquiry
        // length from 36 to 40, and -dr makes it 0x85. The autoloader form -ta also adds 0x08 to
        // the unit flags. Without -id the target stays 7.
        uint8_t adapterNo, modeFlags, unitFlags, targetId, inquiryLength;
        // The last -f wins, even when it carries no name: a bare -f after -fA leaves the field
        // empty. The case of the name is kept.
        std::string fileName;
    } cases[] = {
        {{"-t", "-e1", "-d2", "-f0330.STD"}, 1, 0x05, 0x01, 7, 36, "0330.STD"},
        {{"-s", "-e3", "-d6", "-fa:\\0123.ORV"}, 1, 0x12, 0x04, 7, 36, "a:\\0123.ORV"},
        {{"-ta", "-e2", "-d2"}, 1, 0x09, 0x09, 7, 36, ""},
        {{"-a1", "-a3", "-t", "-e1", "-d2"}, 3, 0x05, 0x01, 7, 36, ""},
        {{"-a6", "-t", "-e1", "-d2"}, 1, 0x05, 0x01, 7, 36, ""},
        {{"-a5", "-a2", "-t", "-e1", "-d2"}, 2, 0x05, 0x01, 7, 36, ""},
        {{"-t", "-t", "-s", "-e1", "-e2", "-e3", "-d2", "-d4", "-d6"}, 1, 0x1F, 0x07, 7, 36, ""},
        {{"-T", "-S", "-t", "-E1", "-e1", "-D2", "-d2", "x", "-a1x"}, 1, 0x05, 0x01, 7, 36, ""},
        {{"-fA", "-t", "-fB", "-e1", "-d2"}, 1, 0x05, 0x01, 7, 36, "B"},
        {{"-fA", "-t", "-f", "-e1", "-d2"}, 1, 0x05, 0x01, 7, 36, ""},
        {{"-li", "-t", "-e1", "-d2"}, 1, 0x45, 0x01, 7, 40, ""},
        {{"-t", "-e1", "-d2", "-li"}, 1, 0x45, 0x01, 7, 40, ""},
        {{"-t", "-e1", "-d2", "-dr"}, 1, 0x85, 0x01, 7, 36, ""},
        {{"-t", "-e1", "-d2", "-id5"}, 1, 0x05, 0x01, 5, 36, ""},
        {{"-t", "-e1", "-d2", "-id7"}, 1, 0x05, 0x01, 7, 36, ""},
        {{"-t", "-e1", "-d2", "-id0"}, 1, 0x05, 0x01, 0, 36, ""},
        {{"-t", "-e1", "-d2", "-id06"}, 1, 0x05, 0x01, 6, 36, ""},
        {{"-t", "-e1", "-d2", "-idx", "-id4"}, 1, 0x05, 0x01, 4, 36, ""},   // the last one wins
        {{"-t", "-e1", "-d2", "-id99", "-id2"}, 1, 0x05, 0x01, 2, 36, ""},  // the last one wins
        // A name of 78 characters is what the settings keep; a longer one
        // that a later -f replaces does no harm.
        {{"-t", "-e1", "-d2", "-f" + std::string(78, 'n')}, 1, 0x05, 0x01, 7, 36, std::string(78, 'n')},
        {{"-t", "-e1", "-d2", "-f" + std::string(88, 'n'), "-fB"}, 1, 0x05, 0x01, 7, 36, "B"},
        // Other arguments are cut to 80 before any test.
        {{"-t", "-e1", "-d2", std::string(81, 'x')}, 1, 0x05, 0x01, 7, 36, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Parsed p = parse(c.args);
        // On failure the first two rows are printed, because that is where a rejection puts its
        // heading and reason.
        ASSERT_TRUE(p.returned) << rowText(1) << " / " << rowText(2);
        EXPECT_EQ(Settings.adapterNo, c.adapterNo);
        EXPECT_EQ(Settings.modeFlags, c.modeFlags);
        EXPECT_EQ(Settings.unitFlags, c.unitFlags);
        EXPECT_EQ(Settings.targetId, c.targetId);
        // The same in all cases: no option here changes the sense length.
        EXPECT_EQ(Settings.senseLength, 19);
        EXPECT_EQ(Settings.inquiryLength, c.inquiryLength);
        EXPECT_EQ(Settings.fileName.str(), c.fileName);
        EXPECT_EQ(rowText(1), "");  // nothing printed
    }
}

// The checks run in a fixed order: mode, firmware, drive family, SCSI ID, file name. A later
// failure replaces the message of an earlier one. A lone x fails the first three and reports the
// drive; a lone -id9 fails those too and reports the range.
TEST(CommandLine, RejectedWithTheLastFailingCheck) {
    const char* mode = "Parameter is not defined (-t or -s)";
    const char* firmware = "Firmware is not defined (-e? )";
    const char* drive = "Drive is not defined (-d? )";
    const char* range = "SCSI ID is out of range (-id0 to -id7)";
    const char* name = "File name is too long (78 characters at most)";
    // Used when the text after -id is not made of plain digits, unless its value is already out of
    // range. So -id$6 and -id+4 end here, while -id$FF and -id-1 report the range.
    const char* noDigit = "SCSI ID is not a digit (-id0 to -id7)";
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-e1", "-d2", "-ffw"}, mode},
        {{"-T", "-S", "-e1", "-d2"}, mode},
        {{"-t", "-d2"}, firmware},
        {{"-d2"}, firmware},  // mode and firmware missing: firmware is checked later
        {{"-t", "-e1"}, drive},
        {{"x"}, drive},
        {{"-ta", "-e2"}, drive},  // -ta sets the autoloader bit, not a drive family
        {{"-t", "-e1", "-d2", "-id8"}, range},
        {{"-t", "-e1", "-d2", "-id-1"}, range},
        {{"-t", "-e1", "-d2", "-id263"}, range},  // low 8 bits would be 7
        {{"-t", "-e1", "-d2", "-id$FF"}, range},
        {{"-t", "-e1", "-d2", "-id2", "-id9"}, range},
        {{"-id9"}, range},
        {{"-t", "-e1", "-d2", "-id99999999999"}, range},  // too many digits for a number
        // No digit after -id: today's ID 0 would be a drive nobody named.
        {{"-t", "-e1", "-d2", "-id"}, noDigit},
        {{"-t", "-e1", "-d2", "-id", "5"}, noDigit},
        {{"-t", "-e1", "-d2", "-idx"}, noDigit},
        {{"-t", "-e1", "-d2", "-id 3"}, noDigit},  // one argument with a blank
        {{"-t", "-e1", "-d2", "-id5x"}, noDigit},
        {{"-t", "-e1", "-d2", "-id$6"}, noDigit},
        {{"-t", "-e1", "-d2", "-id+4"}, noDigit},
        {{"-t", "-e1", "-d2", "-id4", "-idx"}, noDigit},
        {{"-s", "-e3", "-d6", "-id", "5"}, noDigit},
        {{"-idx"}, noDigit},  // after the missing drive family
        // Cut to 78 characters the name would pick another file.
        {{"-t", "-e1", "-d2", "-f" + std::string(79, 'n')}, name},
        {{"-t", "-e1", "-d2", "-f" + std::string(300, 'n')}, name},
        {{"-t", "-e1", "-d2", "-fB", "-f" + std::string(79, 'n')}, name},
        {{"-f" + std::string(79, 'n'), "-id9"}, name},  // checked last of all
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Parsed p = parse(c.args);
        // A rejected command line ends the program inside the parser, so code after the call may
        // rely on valid settings.
        EXPECT_FALSE(p.returned);
        EXPECT_EQ(p.exitCode, 0);
        EXPECT_EQ(rowText(1), "Invalid parameter !");
        EXPECT_EQ(rowText(2), c.message);
        // Only one reason is shown, however many checks failed.
        EXPECT_EQ(rowText(3), "");
    }
}

TEST(CommandLine, NoArgumentsShowTheUsageText) {
    const Parsed p = parse({});
    EXPECT_FALSE(p.returned);
    EXPECT_EQ(p.exitCode, 0);
    EXPECT_EQ(rowText(1), "USAGE: QUENDA -a1 -t -e1 -d2 -f...");
    EXPECT_EQ(rowText(2), std::string(34, '-'));
    for (int row = 3; row <= 14; ++row) {
        // The first colon is the one to test: the drive row has more of them further right, in its
        // list of other families.
        const std::string text = rowText(row);
        EXPECT_EQ(text.find(':'), 5u) << text;
        EXPECT_EQ(text[0], '-') << text;
    }
    EXPECT_EQ(rowText(4), "-t   : Make Drive firmware reprograming tape");
    EXPECT_EQ(rowText(10), "-d2  : KMT-2000 drive (default) {-d4:KMT-4000, -d6:KMT-6000}");
    EXPECT_EQ(rowText(15), "Example,");
    for (int row = 16; row <= 20; ++row) {
        const std::string text = rowText(row);
        // Searched from the right, since a file name with a drive letter, as in row 19, has a
        // colon of its own before the one that starts the description.
        EXPECT_EQ(text.rfind(':'), 39u) << text;
        EXPECT_EQ(text.substr(0, 11), "QUENDA -a1 ") << text;
    }
    EXPECT_EQ(rowText(19), "QUENDA -a1 -s -e3 -d6 -fa:\\0123.ORV    :SCSI reprogram 6000");
    EXPECT_EQ(rowText(20), "QUENDA -a1 -ta -e2 -d2 -id5 -fA015.ORV :AutoLoader firmware tape");
    EXPECT_EQ(rowText(21), "");
    // The text ends with a line end, so the cursor waits on the row below the 20 printed ones.
    EXPECT_EQ(plat::testing::cursorScreenRow(), 21);
}

// The number in the unit label comes from the firmware option, not from the drive option: -e2 with
// -d2 gives 4000. With more than one firmware bit the number and its leading blank are left out.
// Tape and SCSI together give the warning as mode label and put both words in the unit label.
TEST(Labels, FromModeFamilyAndUnitBits) {
    const struct {
        std::vector<std::string> args;
        const char* modeLabel;
        const char* unitLabel;
    } cases[] = {
        {{"-t", "-e1", "-d2"}, " TAVIRO ver 3a20", " 2000DriveTape"},
        {{"-ta", "-e2", "-d2"}, " TAVIRO ver 3a20", " 4000LoaderTape"},
        {{"-s", "-e3", "-d6"}, " QUENDA ver 3a20", " 6000DriveSCSI"},
        {{"-t", "-s", "-e1", "-d2"}, " Warning!!", " 2000DriveTapeSCSI"},   // exactly 18
        {{"-ta", "-s", "-e1", "-d2"}, " Warning!!", " 2000LoaderTapeSCS"},  // 19 cut to 18
        {{"-t", "-e1", "-e2", "-d2"}, " TAVIRO ver 3a20", "DriveTape"},
        {{"-s", "-e1", "-e2", "-e3", "-d4"}, " QUENDA ver 3a20", "DriveSCSI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unitLabel);
        // buildLabels reads the flags from Settings, so the parse must have succeeded first.
        ASSERT_TRUE(parse(c.args).returned);
        buildLabels();
        EXPECT_EQ(modeLabel.str(), c.modeLabel);
        EXPECT_EQ(unitLabel.str(), c.unitLabel);
    }
}

TEST(Labels, NoModeBitGivesTheWarning) {
    // Settings is global and still holds what an earlier test parsed; the reset leaves the family
    // bit set below as the only mode bit.
    resetProgramState();
    // The parser rejects a command line without -t or -s, so this state has to be set directly.
    // With neither mode bit the unit label ends after the word Drive.
    Settings.modeFlags = kModeFamily3;
    buildLabels();
    EXPECT_EQ(modeLabel.str(), " Warning!!");
    EXPECT_EQ(unitLabel.str(), " 6000Drive");
}

}  // namespace
