// SPDX-License-Identifier: MIT
// What quenda-vdrive is told to serve (device texts, configuration files)
// and where it finds each backstore's uio device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "support/files.h"
#include "uio.h"

namespace {

using support::TempDir;
using support::writeFile;
namespace fs = std::filesystem;

// The first equals sign separates the two parts. Later ones belong to the description, which is
// kept as written and also parsed into the drive's settings.
TEST(VdriveConfig, ADeviceTextIsABackstoreAndADriveDescription) {
    vdrive::DeviceConfig d;
    std::string error;
    ASSERT_TRUE(vdrive::parseDevice("user_1/drive4=4:KMT-6000,rev=0200,fail-write=3", d, error)) << error;
    EXPECT_EQ(d.backstore, "user_1/drive4");
    EXPECT_EQ(d.description, "4:KMT-6000,rev=0200,fail-write=3");
    EXPECT_EQ(d.drive.family, 3);
    EXPECT_EQ(d.drive.revision, "0200");
    EXPECT_EQ(d.drive.failWrite, 3);
}

// Holding an equals sign is not enough: in "4:KMT-6000,rev=0100" it belongs to an option, so the
// text still counts as one without a backstore.
TEST(VdriveConfig, ABadDeviceTextNamesItselfAndItsFault) {
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"4:KMT-6000", "expected BACKSTORE=DESCRIPTION"},
        {"4:KMT-6000,rev=0100", "expected BACKSTORE=DESCRIPTION"},
        {"=4:KMT-6000", "expected BACKSTORE=DESCRIPTION"},
        {"user_1/d4=", "expected ID:MODEL"},
        {"user_1/d4=4:KMT-9000", "unknown model \"KMT-9000\""},
        {"user_1/d4=9:KMT-2000", "ID must be 0-6"},
        {"user_1/d4=4:KMT-6000,colour=red", "unknown key \"colour\""},
    };
    for (const Case& c : cases) {
        vdrive::DeviceConfig d;
        std::string error;
        EXPECT_FALSE(vdrive::parseDevice(c.text, d, error)) << c.text;
        // The error must begin with the whole quoted text, so that the user can tell which of
        // several devices is meant.
        EXPECT_EQ(error.rfind("\"" + std::string(c.text) + "\": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // The fault must not be described in terms of the --drive= option, which is not what the
        // user wrote here.
        EXPECT_EQ(error.find("--drive="), std::string::npos) << error;
    }
}

TEST(VdriveConfig, AConfigurationFileHasOneDeviceALine) {
    TempDir dir;
    // Covers what a line may carry: comments, also after a tab, an empty line, blanks at both ends
    // and a carriage return. None of these may end up in a device.
    writeFile(dir.file("drives.conf"),
              "# the bench\n\n  user_1/d4=4:KMT-6000  \r\n\t# another\nuser_1/d5=5:KMT-2000,keep-rev\n");
    std::vector<vdrive::DeviceConfig> devices;
    std::string error;
    ASSERT_TRUE(vdrive::readConfigFile(dir.file("drives.conf").string(), devices, error)) << error;
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].backstore, "user_1/d4");
    EXPECT_EQ(devices[1].description, "5:KMT-2000,keep-rev");
    EXPECT_TRUE(devices[1].drive.keepRev);
    EXPECT_TRUE(vdrive::checkDistinct(devices, error));
    // A copy of the first device is enough to repeat its backstore, which two devices may not
    // share.
    devices.push_back(devices[0]);
    EXPECT_FALSE(vdrive::checkDistinct(devices, error));
    EXPECT_EQ(error, "backstore user_1/d4 is given twice");
}

TEST(VdriveConfig, AConfigurationThatCannotBeReadSaysWhereAndWhy) {
    TempDir dir;
    writeFile(dir.file("bad.conf"), "user_1/d4=4:KMT-6000\n# fine so far\nuser_1/d5=5:KMT-5000\n");
    fs::create_directory(dir.file("folder"));
    struct Case {
        std::string path;
        std::string says;
    } cases[] = {
        {dir.file("missing.conf").string(), dir.file("missing.conf").string() + ": No such file or directory"},
        {dir.file("folder").string(), dir.file("folder").string() + ": is a directory"},
        {dir.file("bad.conf").string(),
         dir.file("bad.conf").string() + ":3: \"user_1/d5=5:KMT-5000\": unknown model \"KMT-5000\""},
    };
    for (const Case& c : cases) {
        std::vector<vdrive::DeviceConfig> devices;
        std::string error;
        EXPECT_FALSE(vdrive::readConfigFile(c.path, devices, error)) << c.path;
        // Only the beginning is compared, which leaves the parser free to add detail after the
        // fault.
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
}

// A sysfs of uio devices as the kernel lays it out.
void addUio(const TempDir& root, const std::string& uio, const std::string& name, const char* mapSize) {
    const fs::path dir = root.path() / "sys/class/uio" / uio;
    fs::create_directories(dir);
    writeFile(dir / "name", name + "\n");
    // A null size leaves out the map directory, which stands for a device whose size cannot be
    // read.
    if (mapSize) {
        fs::create_directories(dir / "maps/map0");
        writeFile(dir / "maps/map0/size", std::string(mapSize) + "\n");
    }
}

// The kernel's name holds the HBA number and the backstore name after "tcm-user", so user_1/drive4
// is looked up as tcm-user/1/drive4. A plain name is accepted when only one HBA has it, and a
// device path is taken directly once its name shows a backstore.
TEST(VdriveUio, ABackstoreIsFoundByItsHbaAndName) {
    TempDir root;
    addUio(root, "uio0", "tcm-user/1/drive4/quenda/drive4", "0x0000000040800000");
    addUio(root, "uio1", "tcm-user/2/drive4/quenda/other", "0x1000");
    addUio(root, "uio2", "some-other-device", "0x1000");
    addUio(root, "uio3", "tcm-user/1/drive5/quenda/drive5", nullptr);
    addUio(root, "uio4", "tcm-user/3/drive6", "0x2000");
    const std::string r = root.path().string();
    struct Case {
        std::string backstore;
        // Also decides which outcome is expected: the loop takes an empty node as a case that must
        // fail.
        std::string node;  // found: the node; else empty
        std::string says;  // not found: part of the error
        size_t size = 0;
    } cases[] = {
        {"user_1/drive4", r + "/dev/uio0", "", 0x40800000},
        {"user_2/drive4", r + "/dev/uio1", "", 0x1000},
        {"drive6", r + "/dev/uio4", "", 0x2000},
        {r + "/dev/uio1", r + "/dev/uio1", "", 0x1000},
        {"drive4", "", "ambiguous"},
        {"user_1/drive7", "",
         "backstore user_1/drive7 is not there: no " + r + "/sys/class/uio/uio*/name reads tcm-user/1/drive7/"},
        {"user_3/drive4", "", "is not there"},
        {"user_1/drive5", "", "maps/map0/size cannot be read"},
        {r + "/dev/uio2", "", "is not a backstore of the SCSI target"},
        {r + "/dev/uio9", "", "no uio device of that name"},
        {"user_1", "", "expected user_N/NAME"},
        {"user_/drive4", "", "expected user_N/NAME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backstore);
        vdrive::UioLocation where;
        std::string error;
        // The root comes before both the sysfs lookup and the node returned, so the test never
        // touches the machine's own devices.
        const bool found = vdrive::findUio(c.backstore, r, where, error);
        EXPECT_EQ(found, !c.node.empty()) << error;
        if (found) {
            EXPECT_EQ(where.node, c.node);
            EXPECT_EQ(where.mapSize, c.size);
        } else {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
}

TEST(VdriveUio, NoUioClassAtAllIsABackstoreThatIsNotThere) {
    // The directory stays empty, so even the uio class is missing. That has to give an ordinary
    // error with a hint at the kernel module, not an exception from listing a missing directory.
    TempDir root;
    vdrive::UioLocation where;
    std::string error;
    EXPECT_FALSE(vdrive::findUio("user_1/drive4", root.path().string(), where, error));
    EXPECT_NE(error.find("is target_core_user loaded"), std::string::npos) << error;
}

}  // namespace
