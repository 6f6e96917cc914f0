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
    const int64_t length = int64_t(plat::linearOf(ImageBuffers[0])) + 32768 - int64_t(plat::linearOf(ImageBuffers[6]));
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
                EXPECT_EQ(bytesAt(ImageBuffers[i], kImageBufferSize), std::vector<uint8_t>(kImageBufferSize, value));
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

TEST_F(ImageBuffersTest, ShortImageIsSentAsZerosNeverStaleData) {
    const std::string image = imageOf(kChunkSize + 1000);
    std::ofstream(dir_ / "FW.BIN", std::ios::binary) << image;
    boot();
    Settings.fileName = "FW.BIN";
    plat::testing::runProgram([&] {
        takeBlocks();
        fillImageBuffers(0xEE);  // what an earlier cycle could have left
        readFirstBatch();
        for (int n = 0; n < 7; ++n) {
            const auto bytes = bytesAt(ImageBuffers[6 - n], kChunkSize);
            EXPECT_EQ(bytes, chunkOf(image, n)) << "chunk " << n;
        }
        readNextBatch(0);  // the file has nothing left
        for (int entry = 0; entry < 7; ++entry) {
            EXPECT_EQ(bytesAt(ImageBuffers[entry], kChunkSize), std::vector<uint8_t>(kChunkSize, 0)) << "entry " << entry;
        }
        closeImage();
    });
}

}  // namespace
}  // namespace quenda_test
