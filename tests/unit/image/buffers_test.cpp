// SPDX-License-Identifier: MIT
// The image buffers: fill, continuity check and the chunked reading.
#include "image/image.h"
#include "support/scsi_fixture.h"

namespace quenda_test {
namespace {

// A recognisable image: every byte depends on its position in the file.
std::string imageOf(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

std::vector<uint8_t> chunkOf(const std::string& image, int n) {
    std::vector<uint8_t> out(kChunkSize, 0);
    const size_t start = size_t(n) * kChunkSize;
    for (size_t i = 0; i < kChunkSize && start + i < image.size(); ++i) out[i] = uint8_t(image[start + i]);
    return out;
}

using ImageBuffersTest = ProgramTest;

std::string addressLine(const char* label, plat::FarPtr p) {
    return std::string(label) + hexWord(p.segment) + ":" + hexWord(p.offset);
}

TEST_F(ImageBuffersTest, ContiguousBuffersPassWithTheirAddresses) {
    boot();
    bool returned = false;
    plat::testing::runProgram([&] {
        takeBlocks();
        clearScreen();
        checkBufferContinuity();
        returned = true;
    });
    EXPECT_TRUE(returned);
    EXPECT_EQ(row(1), addressLine("Buffer memory top address : ", ImageBuffers[6]));
    const plat::FarPtr end{uint16_t(ImageBuffers[0].offset + 32767), ImageBuffers[0].segment};
    EXPECT_EQ(row(2), addressLine("Buffer memory end address : ", end));
    EXPECT_EQ(row(3), "");
}

TEST_F(ImageBuffersTest, BuffersApartEndTheProgram) {
    Rig rig;
    rig.heapGap = 64;
    rig.keys = "\r";
    boot(rig);
    bool returned = false;
    const int code = plat::testing::runProgram([&] {
        takeBlocks();
        clearScreen();
        checkBufferContinuity();
        returned = true;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(returned);
    const int64_t length =
        int64_t(plat::linearOf(ImageBuffers[0])) + 32768 - int64_t(plat::linearOf(ImageBuffers[6]));
    ASSERT_NE(length, 229376);
    EXPECT_EQ(row(3), "Buffer memory length:" + std::to_string(length) + ", Expected:229376");
    EXPECT_EQ(row(4), "Buffer memory continuity is bad.");
    EXPECT_EQ(row(5), "Can not continue ! (Hit Enter)");
}

TEST_F(ImageBuffersTest, FillSetsEveryByteOfEveryBuffer) {
    boot();
    plat::testing::runProgram([] {
        takeBlocks();
        for (uint8_t value : {uint8_t(0x5A), uint8_t(0)}) {
            fillImageBuffers(value);
            for (int i = 0; i < 7; ++i) {
                EXPECT_EQ(bytesAt(ImageBuffers[i], kImageBufferSize),
                          std::vector<uint8_t>(kImageBufferSize, value));
            }
        }
    });
}

TEST_F(ImageBuffersTest, BatchesLandInEntriesSixDownwards) {
    const std::string image = imageOf(20 * size_t(kChunkSize));
    std::ofstream(dir_ / "FW.BIN", std::ios::binary) << image;
    boot();
    Settings.fileName = "FW.BIN";
    plat::testing::runProgram([&] {
        takeBlocks();
        fillImageBuffers(0xEE);
        clearScreen();
        const std::vector<uint8_t> tail(kImageBufferSize - kChunkSize, 0xEE);
        auto expectEntry = [&](int entry, int chunk) {
            const auto bytes = bytesAt(ImageBuffers[entry], kImageBufferSize);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kChunkSize, chunkOf(image, chunk).begin()))
                << "entry " << entry << " should hold chunk " << chunk;
            // The last 1,110 bytes of a buffer are never read into.
            EXPECT_TRUE(std::equal(bytes.begin() + kChunkSize, bytes.end(), tail.begin())) << "entry " << entry;
        };
        readFirstBatch();
        for (int n = 0; n < 7; ++n) expectEntry(6 - n, n);
        readNextBatch(0);
        for (int n = 7; n < 14; ++n) expectEntry(6 - n % 7, n);
        expectEntry(4, 9);
        readNextBatch(1);
        for (int n = 14; n < 20; ++n) expectEntry(6 - n % 7, n);
        expectEntry(0, 13);  // the last batch leaves entry 0 alone
        closeImage();
    });
    EXPECT_EQ(row(1), " reading disk ......" + std::string(" reading disk ......") + " reading disk .....");
}

// A chunk that is sent must read in full: a short one (the file shrank
// since the image check) ends the program with run-time error 100 in the
// batch that reads it.  The chunks read beyond those sent (12 and 13 of a
// 12-chunk image) may lie past the end of the file.
TEST_F(ImageBuffersTest, ShortChunkThatIsSentEndsWithTheDiskReadError) {
    const struct {
        const char* name;
        uint8_t family;
        size_t size;
        int batchesRead;  // batches that return
        int code;
    } cases[] = {
        {"Exactly12", kModeFamily1, 12 * size_t(kChunkSize), 3, 0},
        {"Exactly20", kModeFamily3, 20 * size_t(kChunkSize), 3, 0},
        {"LastSentChunkShort", kModeFamily2, 12 * size_t(kChunkSize) - 1, 1, 100},
        {"TwelveChunksForFamily3", kModeFamily3, 12 * size_t(kChunkSize), 1, 100},
        {"FirstBatchShort", kModeFamily1, kChunkSize + 1000, 0, 100},
        {"Empty", kModeFamily1, 0, 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = imageOf(c.size);
        std::ofstream(dir_ / "FW.BIN", std::ios::binary | std::ios::trunc) << image;
        boot();
        Settings.fileName = "FW.BIN";
        Settings.modeFlags = uint8_t(kModeScsi | c.family);
        int batches = 0;
        ::testing::internal::CaptureStderr();
        const int code = plat::testing::runProgram([&] {
            takeBlocks();
            readFirstBatch();
            ++batches;
            readNextBatch(0);
            ++batches;
            // Family 1 and 2 read no third batch; reading it here past the
            // sent chunks must still do no harm.
            readNextBatch(1);
            ++batches;
            closeImage();
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(batches, c.batchesRead);
        EXPECT_EQ(err, c.code == 0 ? "" : "Runtime error 100: Disk read error\n");
        plat::testing::shutdownMachine();
    }
}

}  // namespace
}  // namespace quenda_test
