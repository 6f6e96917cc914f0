// SPDX-License-Identifier: MIT
// Sending the image: the download by SCSI and the reprogramming-tape image.
#include <algorithm>
#include <cctype>

#include "image/image.h"
#include "support/scsi_fixture.h"
#include "transfer/transfer.h"

namespace quenda_test {
namespace {

namespace fs = std::filesystem;

// Four chunks of 31,658 bytes, the unit in which the tape image is laid out.
constexpr uint32_t kGroup = 126632;
// Where each group of four chunks starts in the drive's buffer. Group 0 of the image follows the
// header at 126,632. The groups are not all adjacent: the second would start at 253,264 if packed
// but starts at 264,960, and there is another gap before 524,288.
constexpr uint32_t kGroupOffsets[5] = {126632, 264960, 391592, 524288, 650920};

// Makes the same pseudo-random bytes on every run, so chunks sent in the wrong order show in their
// checksums. The unsigned product wraps by definition, and the top byte is taken because the low
// bits of such a generator repeat quickly.
std::string imageOf(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 777;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

std::string upper(std::string s) {
    // The cast matters: toupper is undefined for a negative char.
    for (auto& ch : s) ch = char(std::toupper(uint8_t(ch)));
    return s;
}

// The offset takes three bytes and the length is fixed at 7BAA, which is 31,658 or one chunk.
// Offset 296,618 gives 3B02000486AA007BAA00.
std::string writeBufferCdb(uint32_t offset) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "3B0200%06X007BAA00", offset);
    return buf;
}

// The caller must keep c within the image, as nothing here checks the end.
std::string chunkCrc(const std::string& image, int c) {
    return crc32Hex(reinterpret_cast<const uint8_t*>(image.data()) + size_t(c) * kChunkSize, kChunkSize);
}

// The directory iterator holds a descriptor of its own and counts it. That is the same in each
// call, so only the difference between two calls means something. It needs Linux's /proc.
int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Keeps the bytes of the image in memory beside the file, so each test can work out the checksum
// of a chunk that should have been sent.
class TransferImageTest : public ProgramTest {
protected:
    void makeImage(int chunks) {
        image_ = imageOf(size_t(chunks) * kChunkSize);
        std::ofstream(dir_ / "FW.BIN", std::ios::binary) << image_;
    }
    // Replaces both flag bytes as a whole, so a test has to pass all its flags in one call.
    void configure(uint8_t modeFlags, uint8_t unitFlags = 0) {
        Settings.modeFlags = modeFlags;
        Settings.unitFlags = unitFlags;
        Settings.fileName = "FW.BIN";
    }
    std::string image_;
};

// The chunk count is what the family takes, not what the file holds.
struct LayoutCase {
    const char* name;
    uint8_t family;
    const char* model;
    int chunks;
};

class TransferLayoutTest : public TransferImageTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TransferLayoutTest, DownloadPlacesChunksBackToBack) {
    const LayoutCase& c = GetParam();
    // All families get a file of 20 chunks. Families 1 and 2 must stop after 12 of them.
    makeImage(20);
    boot(withDrives({std::string("4:") + c.model}));
    configure(kModeScsi | c.family);
    runPrepared([] {
        markPresent({4});
        downloadImage();
        // A download leaves 27 in the second command byte of all seven templates, where waiting
        // for a cartridge leaves 26.
        for (uint8_t t = 0; t < 7; ++t) EXPECT_EQ(plat::memBytes(templateAt(t, 4), 22)[kTplCdb + 1], 27);
    });
    EXPECT_EQ(boxLine(14), "ID:4 writing buffer " + std::string(size_t(c.chunks), '.'));
    const auto sent = posts(finishTrace(), 4);
    // Stops here on a wrong count, since the loop indexes the list up to the expected number.
    ASSERT_EQ(sent.size(), size_t(c.chunks));
    for (int n = 0; n < c.chunks; ++n) {
        SCOPED_TRACE("chunk " + std::to_string(n));
        // Offsets have no gaps in a direct download: chunk 5 goes to 158,290, while the tape image
        // puts it at 296,618.
        EXPECT_EQ(upper(sent[n].cdb), writeBufferCdb(uint32_t(n) * kChunkSize));
        EXPECT_EQ(sent[n].length, long(kChunkSize));
        EXPECT_EQ(sent[n].crc, chunkCrc(image_, n));
    }
}

TEST_P(TransferLayoutTest, TapeImageHeaderThenGroups) {
    const LayoutCase& c = GetParam();
    makeImage(20);
    boot(withDrives({std::string("4:") + c.model}));
    configure(kModeTape | c.family);
    runPrepared([] {
        markPresent({4});
        writeTapeImage();
    });
    const auto sent = posts(finishTrace(), 4);
    // Four commands for the header group, then one for each chunk of the image.
    ASSERT_EQ(sent.size(), size_t(4 + c.chunks));
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(upper(sent[k].cdb), writeBufferCdb(uint32_t(k) * kChunkSize)) << "quarter " << k;
    // The header's quarters 1 to 3 are all zero.
    const std::vector<uint8_t> zeros(kChunkSize, 0);
    // Quarter 0 is left out because it carries the family fields. Their content is checked on the
    // tape itself in the header test.
    for (int k = 1; k < 4; ++k) EXPECT_EQ(sent[k].crc, crc32Hex(zeros.data(), zeros.size()));
    for (int n = 0; n < c.chunks; ++n) {
        SCOPED_TRACE("chunk " + std::to_string(n));
        // Chunk 5 is number 1 of group 1: 264,960 + 31,658 = 296,618.
        const uint32_t offset = kGroupOffsets[n / 4] + uint32_t(n % 4) * kChunkSize;
        EXPECT_EQ(upper(sent[4 + n].cdb), writeBufferCdb(offset));
        EXPECT_EQ(sent[4 + n].crc, chunkCrc(image_, n));
    }
    // Chunk 5 lies at 296,618.
    EXPECT_EQ(upper(sent[4 + 5].cdb), writeBufferCdb(296618));
}

INSTANTIATE_TEST_SUITE_P(Families, TransferLayoutTest,
                         ::testing::Values(LayoutCase{"Family1", kModeFamily1, "KMT-2000", 12},
                                           LayoutCase{"Family2", kModeFamily2, "KMT-4000", 12},
                                           LayoutCase{"Family3", kModeFamily3, "KMT-6000", 20}),
                         [](const auto& p) { return std::string(p.param.name); });

// What the header must say for a mix of family and unit flags. In families 2 and 3 the fifth byte
// is 1 for a drive and 2 for a loader. Family 1 has the same bytes for both.
struct HeaderCase {
    const char* name;
    uint8_t families;
    bool loader;
    const char* model;
    std::vector<uint8_t> fields;  // bytes 484 to 491 of the header group; empty: rejected
};

class TransferTapeHeaderTest : public TransferImageTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(TransferTapeHeaderTest, TapeCarriesFamilyAndKind) {
    const HeaderCase& c = GetParam();
    makeImage(20);
    const fs::path tape = dir_ / "tape.bin";
    boot(withDrives({std::string("1:") + c.model + ",tape=" + tape.string()}));
    configure(kModeTape | c.families, c.loader ? kUnitLoader : 0);
    // Starts at a value that neither outcome expects, so a run that ends before the broadcast
    // fails.
    uint16_t mask = 0xFFFF;
    runPrepared([&] {
        markPresent({1});
        writeTapeImage();
        // This test does not wait for a cartridge, so it puts 26 into the templates itself before
        // the E0 command is sent.
        for (uint8_t t = 0; t < 7; ++t) plat::memBytes(templateAt(t, 4), 22)[kTplCdb + 1] = 26;
        mask = broadcastCommand(0xE0);
    });
    if (c.fields.empty()) {
        // The mask has one bit for each drive that failed: ID 1 is bit 1, or 0x02.
        EXPECT_EQ(mask, 0x02);
        // A refused tape may be missing or empty. Testing for existence first matters because
        // file_size throws on a missing file.
        EXPECT_FALSE(fs::exists(tape) && fs::file_size(tape) > 0);
        return;
    }
    EXPECT_EQ(mask, 0);
    std::ifstream in(tape, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), size_t(2 * kGroup));
    // Everything in the header group except bytes 484 to 491 must be zero, so the whole group is
    // compared.
    std::string expectedHeader(kGroup, '\0');
    for (size_t i = 0; i < 8; ++i) expectedHeader[484 + i] = char(c.fields[i]);
    // Compared as a truth value so that a failure does not print two strings of over 100,000
    // bytes.
    EXPECT_TRUE(bytes.compare(0, kGroup, expectedHeader) == 0) << "header group";
    // On the tape the first image group follows the header directly and holds chunks 0 to 3.
    EXPECT_TRUE(bytes.compare(kGroup, 4 * kChunkSize, image_, 0, 4 * kChunkSize) == 0) << "group 1";
}

INSTANTIATE_TEST_SUITE_P(
    Families, TransferTapeHeaderTest,
    ::testing::Values(
        HeaderCase{"Family1Drive", kModeFamily1, false, "KMT-2000", {0x50, 0x45, 0x4C, 0x31, 0, 0, 0, 0}},
        HeaderCase{"Family1Loader", kModeFamily1, true, "KMT-2000", {0x50, 0x45, 0x4C, 0x31, 0, 0, 0, 0}},
        HeaderCase{"Family2Drive", kModeFamily2, false, "KMT-4000", {0x56, 0x49, 0x4D, 0x32, 1, 0, 0, 0}},
        HeaderCase{"Family2Loader", kModeFamily2, true, "KMT-4000", {0x56, 0x49, 0x4D, 0x32, 2, 0, 0, 0}},
        HeaderCase{"Family3Drive", kModeFamily3, false, "KMT-6000", {0x5A, 0x41, 0x52, 0x33, 1, 0, 0, 0}},
        HeaderCase{"Family3Loader", kModeFamily3, true, "KMT-6000", {0x5A, 0x41, 0x52, 0x33, 2, 0, 0, 0}},
        // Two firmware families: no defined tape, the drive refuses it.
        HeaderCase{"TwoFamilies", kModeFamily1 | kModeFamily2, false, "KMT-2000", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TransferImageTest, DownloadFailureAtChunkNine) {
    makeImage(20);
    // fail-write counts from 1, so the tenth write is chunk 9.
    boot(withDrives({"1:KMT-6000,fail-write=10", "2:KMT-6000"}));
    configure(kModeScsi | kModeFamily3);
    std::string sense;
    runPrepared([&] {
        markPresent({1, 2});
        downloadImage();
        sense = TargetTable.senseText[1].str();
    });
    EXPECT_EQ(sense.size(), 11u);
    // The dot comes before the result of its chunk is known, so the failing tenth chunk has one
    // too.
    EXPECT_EQ(boxLine(14), "ID:1 writing buffer .......... fail " + sense);
    EXPECT_EQ(boxLine(15), "ID:2 writing buffer " + std::string(20, '.'));
    EXPECT_EQ(TargetTable.status[1], 64);
    // The other drive goes on to the end and keeps its own ID as status, while the failed one is
    // set to 64.
    EXPECT_EQ(TargetTable.status[2], 2);
    const auto tones = plat::testing::tones();
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].hz, 255u);
    const auto trace = finishTrace();
    // Nothing more is sent to a drive after its download has failed.
    EXPECT_EQ(posts(trace, 1).size(), 10u);
    EXPECT_EQ(posts(trace, 2).size(), 20u);
}

TEST_F(TransferImageTest, TapeHeaderFailureKeepsSendingTheHeader) {
    makeImage(12);
    boot(withDrives({"1:KMT-2000,fail-write=2", "2:KMT-2000"}));
    configure(kModeTape | kModeFamily1);
    std::string sense;
    runPrepared([&] {
        markPresent({1, 2});
        writeTapeImage();
        sense = TargetTable.senseText[1].str();
    });
    // The summary shown is that of the failed command; the two header
    // commands after it succeed and leave the drive's summary empty.
    EXPECT_EQ(sense, "");
    const std::string line = boxLine(14);
    const std::string head = "ID:1 writing vendor buffer .. fail ";
    EXPECT_EQ(line.substr(0, head.size()), head);
    // The min keeps substr from throwing when the line is shorter than expected. The next check
    // then reports the line.
    const std::string shown = line.substr(std::min(line.size(), head.size()));
    ASSERT_EQ(shown.size(), 13u) << line;
    // Checks the shape of the summary, not its digits. In a text like 05-24:00-00 the separators
    // stand at 2, 5 and 8, and its 11 characters are followed by the dots of the two header
    // commands sent later.
    EXPECT_EQ(std::string() + shown[2] + shown[5] + shown[8] + shown.substr(11), "-:-..") << line;
    EXPECT_EQ(boxLine(15), "ID:2 writing buffer " + std::string(12, '.'));
    EXPECT_EQ(TargetTable.status[1], 64);
    // 1950 and 950 Hz are the first and last tones of sweepDown(2000, 50, 1000), so one of each
    // means that the sweep ran once.
    EXPECT_EQ(countHz(plat::testing::tones(), 1950), 1u);  // one falling sweep
    EXPECT_EQ(countHz(plat::testing::tones(), 950), 1u);
    const auto trace = finishTrace();
    // The failed drive gets all four header quarters but no image chunk. The other gets 4 + 12 =
    // 16 commands.
    EXPECT_EQ(posts(trace, 1).size(), 4u);
    EXPECT_EQ(posts(trace, 2).size(), 16u);
}

TEST_F(TransferImageTest, NoDriveStillReadsTheImageThroughAndClosesIt) {
    makeImage(20);
    boot();
    configure(kModeScsi | kModeFamily3);
    int before = 0;
    int after = 0;
    runPrepared([&] {
        markPresent({});
        before = openDescriptors();
        downloadImage();
        after = openDescriptors();
    });
    // The count is the same before and after, so the image file was closed.
    EXPECT_EQ(after, before);
    // Three texts and 17 dots make 20 marks, as many as the image has chunks.
    EXPECT_EQ(row(1), " reading disk ...... reading disk ...... reading disk .....");
    EXPECT_TRUE(posts(finishTrace(), 0).empty());
}

}  // namespace
}  // namespace quenda_test
