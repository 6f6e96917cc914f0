// SPDX-License-Identifier: MIT
// The --drive grammar of the simulated bus and the checks of the whole bus.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/aspi/sim/sim_config.h"
#include "platform/options.h"
#include "platform/testing.h"
#include "support/machine_options.h"

namespace {

using plat::aspi::sim::DriveDescription;

// Each row is parsed into a fresh DriveDescription, so a check sees the keys of its own row plus
// the defaults. The first row gives no keys at all and so pins the defaults the later rows depart
// from.
TEST(SimConfigTest, GoodDriveTexts) {
    struct Case {
        const char* text;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // lambda with a capture would not convert to it.
        void (*check)(const DriveDescription&);
    };
    const Case cases[] = {
        {"0:KMT-2000",
         [](const DriveDescription& s) {
             EXPECT_EQ(s.id, 0);
             EXPECT_EQ(s.family, 1);
             // The adapter is stored counting from 0 but written counting from 1: no key gives 0,
             // and adapter=2 in the next row gives 1.
             EXPECT_EQ(s.adapter, 0);
             // The text fields are padded with spaces to their INQUIRY widths: 8 for the vendor,
             // 16 for the product and 4 each for the revision and the extra bytes.
             EXPECT_EQ(s.vendor, "KESTREL ");
             EXPECT_EQ(s.product, "KMT-2000        ");
             EXPECT_EQ(s.revision, "0100");
             EXPECT_EQ(s.extra, "0001");
             // An optional keeps "not given" apart from a given value; a default text here would
             // look like a request to change the extra bytes.
             EXPECT_FALSE(s.newExtra.has_value());
             // -1 marks the key as not given. It cannot collide with a given value, since the key
             // takes only 0-255, and 0 is itself a valid length.
             EXPECT_EQ(s.inquiryBytes, -1);
             EXPECT_EQ(s.busyMs, 20000);
             // The default serial number is built from the adapter as written, counting from 1,
             // and the ID: adapter 1 and ID 0 give SIMA1ID0.
             EXPECT_EQ(s.serial, "SIMA1ID0");
         }},
        {"6:KMT-6000,adapter=2,rev=R1,vendor=,product=AB%20CD,extra=%00%01,new-extra=ZZ",
         [](const DriveDescription& s) {
             EXPECT_EQ(s.id, 6);
             EXPECT_EQ(s.family, 3);
             EXPECT_EQ(s.adapter, 1);
             EXPECT_EQ(s.revision, "R1  ");
             // An empty value is accepted and replaces the default, so the field is eight spaces
             // rather than "KESTREL ".
             EXPECT_EQ(s.vendor, "        ");
             EXPECT_EQ(s.product, "AB CD           ");
             // The explicit length 4 is needed because the text starts with a NUL, which would
             // otherwise end the string at once. %00%01 decodes to two bytes, and two spaces pad
             // them to four.
             EXPECT_EQ(s.extra, std::string("\0\1  ", 4));
             EXPECT_EQ(s.newExtra.value_or(""), "ZZ  ");
             EXPECT_EQ(s.serial, "SIMA2ID6");  // the adapter counts, wherever it is given
         }},
        {"4:KMT-6000,serial=HU%2012-AB", [](const DriveDescription& s) { EXPECT_EQ(s.serial, "HU 12-AB"); }},
        {"4:KMT-6000,serial=", [](const DriveDescription& s) { EXPECT_EQ(s.serial, ""); }},
        {"3:other,inquiry-bytes=20,ready-after=5,no-cartridge,write-protect",
         [](const DriveDescription& s) {
             // Family 0 stands for a drive outside the three KMT families; its product name is
             // TX-100 and not the model word "other".
             EXPECT_EQ(s.family, 0);
             EXPECT_EQ(s.product, "TX-100          ");
             EXPECT_EQ(s.inquiryBytes, 20);
             EXPECT_EQ(s.readyAfter, 5);
             EXPECT_TRUE(s.noCartridge);
             EXPECT_TRUE(s.writeProtect);
         }},
        {"2:KMT-4000,fail-write=10,reject=E0,reject=0x01,hang=12,late=3b:1500,late=00:0",
         [](const DriveDescription& s) {
             EXPECT_EQ(s.failWrite, 10);
             // With only a count given, the sense falls back to 04-44; the row with 3:03-0C:00
             // replaces it.
             EXPECT_EQ(s.failSense.key, 0x04);
             EXPECT_EQ(s.failSense.asc, 0x44);
             // Opcodes are hexadecimal with or without 0x, and a repeated key adds to the set
             // instead of replacing the earlier value.
             EXPECT_EQ(s.reject, (std::set<uint8_t>{0xE0, 0x01}));
             // hang=12 means opcode 0x12, not decimal 12, although fail-write=10 in the same text
             // is decimal.
             EXPECT_EQ(s.hang, (std::set<uint8_t>{0x12}));
             // The two halves of late use different bases: 3b:1500 is opcode 0x3B with a delay of
             // 1500 ms in decimal. A delay of 0 is accepted and still makes an entry.
             EXPECT_EQ(s.late, (std::map<uint8_t, int64_t>{{0x3B, 1500}, {0x00, 0}}));
         }},
        {"1:KMT-2000,fail-write=3:03-0C:00,vanish,keep-rev,second-scan-only,tape=/tmp/t.bin,busy-ms=500",
         [](const DriveDescription& s) {
             EXPECT_EQ(s.failWrite, 3);
             EXPECT_EQ(s.failSense.key, 0x03);
             EXPECT_EQ(s.failSense.asc, 0x0C);
             EXPECT_EQ(s.failSense.ascq, 0x00);
             EXPECT_TRUE(s.vanish);
             EXPECT_TRUE(s.keepRev);
             EXPECT_TRUE(s.secondScanOnly);
             EXPECT_EQ(s.tapeFile, "/tmp/t.bin");
             EXPECT_EQ(s.busyMs, 500);
         }},
        // The file name is the rest of the value, colons and all.
        {"1:KMT-2000,truncate=7:40000:a:b.img",
         [](const DriveDescription& s) {
             EXPECT_EQ(s.truncateAfter, 7);
             EXPECT_EQ(s.truncateBytes, 40000);
             EXPECT_EQ(s.truncateFile, "a:b.img");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DriveDescription s;
        std::string error;
        // ASSERT ends the test here, because checking the fields of a description that failed to
        // parse would only add misleading failures.
        ASSERT_TRUE(plat::aspi::sim::parseDrive(c.text, s, error)) << error;
        c.check(s);
    }
}

// A message repeats the whole --drive text before naming the fault, so a user with several drives
// can tell which one is meant. The texts are compared in full, so a change of wording in the
// parser has to be made here too.
TEST(SimConfigTest, MalformedDriveTextsNameTheBadPart) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Several rows sit just outside a limit: ID 7 where 6 is the last, five characters for rev, 65
    // for serial, 256 for inquiry-bytes. Others fix which fault is reported when a text could be
    // faulted in two ways.
    const Case cases[] = {
        {"9:KMT-2000", "--drive=9:KMT-2000: ID must be 0-6"},
        {"7:KMT-2000", "--drive=7:KMT-2000: ID must be 0-6"},
        {"x:KMT-2000", "--drive=x:KMT-2000: ID must be 0-6"},
        {"KMT-2000", "--drive=KMT-2000: expected ID:MODEL"},
        {"", "--drive=: expected ID:MODEL"},
        {"1:KMT-3000", "--drive=1:KMT-3000: unknown model \"KMT-3000\" (KMT-2000, KMT-4000, KMT-6000 or other)"},
        {"1:KMT-2000,colour=red", "--drive=1:KMT-2000,colour=red: unknown key \"colour\""},
        {"1:KMT-2000,colour", "--drive=1:KMT-2000,colour: colour needs a value (colour=...)"},  // before "unknown"
        {"1:KMT-2000,=1", "--drive=1:KMT-2000,=1: empty key"},
        {"1:KMT-2000,,vanish", "--drive=1:KMT-2000,,vanish: empty key"},
        {"1:KMT-2000,rev=12345", "--drive=1:KMT-2000,rev=12345: rev is at most 4 characters"},
        {"1:KMT-2000,serial=12345678901234567890123456789012345678901234567890123456789012345",
         "--drive=1:KMT-2000,serial=12345678901234567890123456789012345678901234567890123456789012345: serial is "
         "at "
         "most 64 characters"},
        {"1:KMT-2000,vendor=%4", "--drive=1:KMT-2000,vendor=%4: vendor: bad %XX escape in \"%4\""},
        {"1:KMT-2000,adapter=0", "--drive=1:KMT-2000,adapter=0: adapter must be 1-8"},
        {"1:KMT-2000,adapter", "--drive=1:KMT-2000,adapter: adapter needs a value (adapter=...)"},
        {"1:KMT-2000,vanish=yes", "--drive=1:KMT-2000,vanish=yes: vanish takes no value"},
        {"1:KMT-2000,inquiry-bytes=256", "--drive=1:KMT-2000,inquiry-bytes=256: inquiry-bytes must be 0-255"},
        {"1:KMT-2000,ready-after=-1", "--drive=1:KMT-2000,ready-after=-1: ready-after must be 0-1000000"},
        {"1:KMT-2000,fail-write=0",
         "--drive=1:KMT-2000,fail-write=0: fail-write must be K or K:KK-AA:QQ, K from 1"},
        {"1:KMT-2000,fail-write=2:03-0C",
         "--drive=1:KMT-2000,fail-write=2:03-0C: fail-write sense must be KK-AA:QQ in hexadecimal"},
        {"1:KMT-2000,reject=E00",
         "--drive=1:KMT-2000,reject=E00: reject must be an opcode in hexadecimal (e.g. E0)"},
        {"1:KMT-2000,hang=G1", "--drive=1:KMT-2000,hang=G1: hang must be an opcode in hexadecimal (e.g. E0)"},
        {"1:KMT-2000,late=12", "--drive=1:KMT-2000,late=12: late must be OPCODE:MS (e.g. late=12:3000)"},
        {"1:KMT-2000,late=12:x", "--drive=1:KMT-2000,late=12:x: late must be OPCODE:MS (e.g. late=12:3000)"},
        {"1:KMT-2000,tape=", "--drive=1:KMT-2000,tape=: tape needs a file name"},
        {"1:KMT-2000,busy-ms=1s", "--drive=1:KMT-2000,busy-ms=1s: busy-ms must be 0-86400000"},
        {"1:KMT-2000,truncate=7:40000",
         "--drive=1:KMT-2000,truncate=7:40000: truncate must be K:BYTES:FILE, K from 1 (e.g. "
         "truncate=7:40000:fw.img)"},
        {"1:KMT-2000,truncate=0:1:f",
         "--drive=1:KMT-2000,truncate=0:1:f: truncate must be K:BYTES:FILE, K from 1 (e.g. "
         "truncate=7:40000:fw.img)"},
        {"1:KMT-2000,truncate=1:-1:f",
         "--drive=1:KMT-2000,truncate=1:-1:f: truncate must be K:BYTES:FILE, K from 1 (e.g. "
         "truncate=7:40000:fw.img)"},
        {"1:KMT-2000,truncate=1:5:",
         "--drive=1:KMT-2000,truncate=1:5:: truncate must be K:BYTES:FILE, K from 1 (e.g. "
         "truncate=7:40000:fw.img)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DriveDescription s;
        std::string error;
        // EXPECT lets the loop go on after a failure, so one run shows each row whose message
        // differs.
        EXPECT_FALSE(plat::aspi::sim::parseDrive(c.text, s, error));
        EXPECT_EQ(error, c.message);
    }
}

// The bus as a whole, checked when the machine starts: the message reaches
// the caller (the binary prints it and exits with 2).
TEST(SimConfigTest, BusIsCheckedWhenTheManagerStarts) {
    struct Case {
        int adapters;
        // The texts are handed over unparsed, so a fault in the grammar, such as ID 9, comes out
        // of the same start as a fault between drives.
        std::vector<std::string> drives;
        const char* message;  // nullptr: the machine starts
    };
    // An ID has to be unique only within its adapter: ID 1 may appear on adapters 1 and 2, but
    // twice on adapter 1 is refused. A bus with no adapters starts as long as no drive is put on
    // it.
    const Case cases[] = {
        {1, {"1:KMT-2000", "2:KMT-4000"}, nullptr},
        {2, {"1:KMT-2000", "1:KMT-4000,adapter=2"}, nullptr},
        {0, {}, nullptr},
        {1,
         {"2:KMT-4000,adapter=2"},
         "quenda: --drive=2:KMT-4000,adapter=2: adapter 2 does not exist (1 adapter)"},
        {0, {"2:KMT-4000"}, "quenda: --drive=2:KMT-4000: adapter 1 does not exist (0 adapters)"},
        {1, {"1:KMT-2000", "1:other"}, "quenda: --drive=1:other: ID 1 of adapter 1 is already taken"},
        {1, {"1:KMT-2000", "9:KMT-2000"}, "quenda: --drive=9:KMT-2000: ID must be 0-6"},
        {9, {}, "quenda: --adapters must be a number from 0 to 8, not 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "good");
        std::string error;
        try {
            support::MachineOptions().bus("sim", c.drives, c.adapters).boot();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // The shutdown runs after a refused start as well as a good one, so the next row does not
        // meet the machine of this one.
        plat::testing::shutdownMachine();
        // An empty error means that boot() did not throw, which is what a row with nullptr
        // expects.
        EXPECT_EQ(error, c.message ? c.message : "");
    }
}

}  // namespace
