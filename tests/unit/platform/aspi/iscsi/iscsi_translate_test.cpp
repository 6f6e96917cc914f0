// The iSCSI transport's translation: the URL list, requests as libiscsi
// tasks, and a task's end (status, data-in, sense after its length) as a
// completion.
#ifdef QUENDA_HAVE_ISCSI

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/aspi/iscsi/iscsi_translate.h"

namespace {

using namespace plat::aspi;
using namespace plat::aspi::iscsi;
using Bytes = std::vector<uint8_t>;

TEST(IscsiUrls, TheAdapterUrlsAreReadWithTheirPortalAndTarget) {
    struct Case {
        const char* text;
        const char* portal;
        const char* target;
    } cases[] = {
        {"iscsi://127.0.0.1/iqn.2026-12.local.quenda:tapes", "127.0.0.1:3260", "iqn.2026-12.local.quenda:tapes"},
        {"iscsi://tapehost:3261/iqn.x:y", "tapehost:3261", "iqn.x:y"},
        {"iscsi://[::1]:13260/iqn.x", "[::1]:13260", "iqn.x"},
        {"iscsi://[fe80::1]/iqn.x", "[fe80::1]:3260", "iqn.x"},
        {"iscsi://h/iqn.ronnie.test%3A1234", "h:3260", "iqn.ronnie.test:1234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IscsiUrl url;
        std::string error;
        ASSERT_TRUE(parseIscsiUrl(c.text, url, error)) << error;
        EXPECT_EQ(url.portal(), c.portal);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.text, c.text);
    }
}

TEST(IscsiUrls, BadUrlsAreRefusedWithAReason) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"http://h/iqn.x", "must begin with iscsi://"},
        {"iscsi://h", "names no target"},
        {"iscsi://h/", "names no target"},
        {"iscsi:///iqn.x", "names no host"},
        {"iscsi://h:/iqn.x", "the port is empty"},
        {"iscsi://h:0/iqn.x", "1 to 65535"},
        {"iscsi://h:70000/iqn.x", "1 to 65535"},
        {"iscsi://h:32a/iqn.x", "1 to 65535"},
        {"iscsi://[::1/iqn.x", "closing ]"},
        {"iscsi://h/iqn.x/1", "its LUNs are the SCSI IDs"},
        {"iscsi://h/iqn%3", "%XX"},
        {"iscsi://h/iqn%zz", "%XX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IscsiUrl url;
        std::string error;
        ASSERT_FALSE(parseIscsiUrl(c.text, url, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
}

TEST(IscsiUrls, AListGivesOneAdapterPerUrlInOrder) {
    std::vector<IscsiUrl> urls;
    std::string error;
    ASSERT_TRUE(parseIscsiUrls("iscsi://b/iqn.second,iscsi://a:3261/iqn.first", urls, error)) << error;
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0].target, "iqn.second");
    EXPECT_EQ(urls[1].portal(), "a:3261");
    for (const char* bad : {"", "iscsi://a/iqn.x,", ",iscsi://a/iqn.x", "iscsi://a/iqn.x,,iscsi://b/iqn.y"})
        EXPECT_FALSE(parseIscsiUrls(bad, urls, error)) << bad;
}

ScsiRequest request(Bytes cdb, Direction dir = Direction::None, uint32_t length = 0) {
    ScsiRequest r;
    r.cdb = std::move(cdb);
    r.direction = dir;
    r.dataLength = length;
    if (dir == Direction::Out) r.dataOut.assign(length, 0x5A);
    r.senseLength = 14;
    return r;
}

TEST(IscsiTasks, RequestsBecomeTasksWithTheirDirectionLengthAndTimeout) {
    struct Case {
        const char* name;
        ScsiRequest request;
        XferDir direction;
        uint32_t length;
        int timeout;
    } cases[] = {
        {"test unit ready", request({0, 0, 0, 0, 0, 0}), XferDir::None, 0, 60},
        {"inquiry", request({0x12, 0, 0, 0, 40, 0}, Direction::In, 40), XferDir::Read, 40, 60},
        {"write buffer", request({0x3B, 2, 0, 0, 0, 0, 0, 0x7B, 0xAA, 0}, Direction::Out, 31658), XferDir::Write,
         31658, 60},
        {"write buffer mode 5", request({0x3B, 5, 0, 0, 0, 0, 0, 0, 0, 0}), XferDir::None, 0, 900},
        {"rewind", request({0x01, 0, 0, 0, 0, 0}), XferDir::None, 0, 900},
        {"unload", request({0x1B, 0, 0, 0, 0, 0}), XferDir::None, 0, 900},
        {"vendor", request({0xE0, 0x1B, 0, 0, 0, 0}), XferDir::None, 0, 900},
        {"in without length", request({0x12, 0, 0, 0, 0, 0}, Direction::In, 0), XferDir::None, 0, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IscsiTask desc;
        ASSERT_EQ(prepareIscsiTask(c.request, desc), kPending);
        EXPECT_EQ(desc.cdb, c.request.cdb);
        EXPECT_EQ(desc.direction, c.direction);
        EXPECT_EQ(desc.expectedLength, c.length);
        EXPECT_EQ(desc.timeoutSeconds, c.timeout);
    }
    IscsiTask desc;
    EXPECT_EQ(prepareIscsiTask(request({}), desc), kInvalidRequest);
    ScsiRequest shortOut = request({0x3B, 2, 0, 0, 0, 0, 0, 0, 8, 0}, Direction::Out, 8);
    shortOut.dataOut.pop_back();
    EXPECT_EQ(prepareIscsiTask(shortOut, desc), kInvalidRequest);
}

// The data-in of a CHECK CONDITION as the target sends it: the sense length
// in two bytes, then the sense data.
Bytes senseSegment(uint8_t key, uint8_t asc, uint8_t ascq) {
    Bytes sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    Bytes seg{0x00, 0x12};
    seg.insert(seg.end(), sense.begin(), sense.end());
    return seg;
}

TEST(IscsiTasks, ACheckConditionCarriesTheSenseBytesWithoutTheirLength) {
    const Bytes seg = senseSegment(0x05, 0x20, 0x00);
    ScsiRequest wb = request({0x3B, 2, 0, 0, 0, 0, 0, 0x7B, 0xAA, 0}, Direction::Out, 31658);

    wb.senseLength = 14;
    ScsiCompletion c = completeIscsiTask(wb, kIscsiCheckCondition, seg.data(), seg.size());
    EXPECT_EQ(c.aspiStatus, kError);
    EXPECT_EQ(c.targetStatus, kTargetCheckCondition);
    EXPECT_EQ(c.hostStatus, kHostOk);
    EXPECT_EQ(c.sense, Bytes(seg.begin() + 2, seg.begin() + 16));

    wb.senseLength = 64;  // room for more than the target sent
    c = completeIscsiTask(wb, kIscsiCheckCondition, seg.data(), seg.size());
    EXPECT_EQ(c.sense, Bytes(seg.begin() + 2, seg.end()));

    // A length that claims more than arrived: only what arrived.
    Bytes cut(seg.begin(), seg.begin() + 10);
    c = completeIscsiTask(wb, kIscsiCheckCondition, cut.data(), cut.size());
    EXPECT_EQ(c.sense, Bytes(seg.begin() + 2, seg.begin() + 10));
    // No segment at all: no sense.
    c = completeIscsiTask(wb, kIscsiCheckCondition, nullptr, 0);
    EXPECT_EQ(c.aspiStatus, kError);
    EXPECT_TRUE(c.sense.empty());
    c = completeIscsiTask(wb, kIscsiCheckCondition, seg.data(), 1);
    EXPECT_TRUE(c.sense.empty());
}

TEST(IscsiTasks, GoodDataInIsKeptWithinTheDataLength) {
    const ScsiRequest inq = request({0x12, 0, 0, 0, 36, 0}, Direction::In, 36);
    Bytes reply(40);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(0x40 + i);
    ScsiCompletion c = completeIscsiTask(inq, kIscsiGood, reply.data(), reply.size());
    EXPECT_EQ(c.aspiStatus, kDone);
    EXPECT_EQ(c.dataIn, Bytes(reply.begin(), reply.begin() + 36));
    c = completeIscsiTask(inq, kIscsiGood, reply.data(), 20);
    EXPECT_EQ(c.dataIn, Bytes(reply.begin(), reply.begin() + 20));
    EXPECT_TRUE(c.sense.empty());
    const ScsiRequest tur = request({0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(completeIscsiTask(tur, kIscsiGood, reply.data(), reply.size()).dataIn.empty());
}

TEST(IscsiTasks, OtherEndsMapToTargetOrHostStatus) {
    const ScsiRequest tur = request({0, 0, 0, 0, 0, 0});
    struct Case {
        const char* name;
        int status;
        uint8_t aspi, host, target;
    } cases[] = {
        {"busy", 0x08, kError, kHostOk, kTargetBusy},
        {"reservation conflict", 0x18, kError, kHostOk, 0x18},
        {"task set full", 0x28, kError, kHostOk, 0x28},
        {"cancelled by a reset", kIscsiCancelled, kAborted, kHostOk, kTargetGood},
        {"timed out", kIscsiTimeout, kError, kHostSelectionTimeout, kTargetGood},
        {"transport error", kIscsiError, kError, kHostBusFree, kTargetGood},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScsiCompletion done = completeIscsiTask(tur, c.status, nullptr, 0);
        EXPECT_EQ(done.aspiStatus, c.aspi);
        EXPECT_EQ(done.hostStatus, c.host);
        EXPECT_EQ(done.targetStatus, c.target);
    }
    const ScsiCompletion lost = sessionLost();
    EXPECT_EQ(lost.aspiStatus, kError);
    EXPECT_EQ(lost.hostStatus, kHostBusFree);
}

TEST(IscsiTasks, LunResetAnswersMapToDoneNoDeviceOrError) {
    EXPECT_EQ(completeIscsiReset(kIscsiGood, 0x00).aspiStatus, kDone);
    EXPECT_EQ(completeIscsiReset(kIscsiGood, 0x02).aspiStatus, kNoDevice);
    EXPECT_EQ(completeIscsiReset(kIscsiGood, 0x05).aspiStatus, kError);   // not supported
    EXPECT_EQ(completeIscsiReset(kIscsiGood, 0xFF).aspiStatus, kError);   // rejected
    EXPECT_EQ(completeIscsiReset(kIscsiError, 0).hostStatus, kHostBusFree);
    EXPECT_EQ(completeIscsiReset(kIscsiTimeout, 0).hostStatus, kHostSelectionTimeout);
}

TEST(IscsiTasks, ReportLunsListsPeripheralAndFlatAddresses) {
    Bytes reply = {0, 0, 0, 32, 0, 0, 0, 0,
                   0x00, 0x00, 0, 0, 0, 0, 0, 0,   // LUN 0
                   0x00, 0x02, 0, 0, 0, 0, 0, 0,   // LUN 2
                   0x40, 0x05, 0, 0, 0, 0, 0, 0,   // flat LUN 5
                   0x01, 0x03, 0, 0, 0, 0, 0, 0};  // another bus: not one of ours
    EXPECT_EQ(lunsOfReport(reply.data(), reply.size()), (std::set<int>{0, 2, 5}));
    // Only as much as the list length says, and only whole entries.
    reply[3] = 16;
    EXPECT_EQ(lunsOfReport(reply.data(), reply.size()), (std::set<int>{0, 2}));
    reply[3] = 32;
    EXPECT_EQ(lunsOfReport(reply.data(), 8 + 8 + 5), (std::set<int>{0}));
    EXPECT_TRUE(lunsOfReport(reply.data(), 4).empty());
}

}  // namespace

#endif  // QUENDA_HAVE_ISCSI
