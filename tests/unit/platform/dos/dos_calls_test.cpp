// SPDX-License-Identifier: MIT
// DOS function calls on character devices, and far calls into resident code.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/dos_internal.h"
#include "platform/dos/devices.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "support/program_exit.h"

namespace {

using plat::FarPtr;
using plat::Registers;

// FarPtr takes the offset first and the segment second, so this is 7000:0000. The destination
// below lies 256 bytes higher in the same segment, so a name with its ending zero must fit in
// those 256 bytes.
constexpr FarPtr kNameAt{0x0000, 0x7000};
constexpr FarPtr kDestAt{0x0100, 0x7000};

using support::exitCodeOf;

// What a test device does and what it saw.
struct DeviceScript {
    // The callbacks read the first three results anew at each call, through a reference. hasIoctl
    // is different: makeDevice looks at it once, so a later change has no effect.
    bool openOk = true, ioctlOk = true, closeOk = true, hasIoctl = true;
    uint8_t fill = 0x5A;
    int opens = 0, ioctls = 0, closes = 0;
    uint16_t lastCount = 0;
};

// The callbacks hold a reference to the script and not a copy, so that the test can read the
// counts afterwards. The script must outlive every call that can reach the device.
plat::CharDevice makeDevice(const std::string& name, DeviceScript& s) {
    plat::CharDevice d;
    d.name = name;
    d.open = [&s] {
        ++s.opens;
        return s.openOk;
    };
    if (s.hasIoctl) {
        d.ioctlRead = [&s](uint8_t* dest, uint16_t count) {
            ++s.ioctls;
            s.lastCount = count;
            // The pattern rises by one per byte and wraps at 256, so a test can see both which
            // device answered and how far it wrote. With fill 0x5A and count 3 the bytes are 5A,
            // 5B, 5C.
            for (uint16_t i = 0; i < count; ++i) dest[i] = uint8_t(s.fill + i);
            return s.ioctlOk;
        };
    }
    d.close = [&s] {
        ++s.closes;
        return s.closeOk;
    };
    return d;
}

class DosCallsTest : public ::testing::Test {
protected:
    // Devices, handles and far entries live behind plat's free functions and not in the fixture.
    // Resetting on both sides keeps one test's registrations from reaching the next.
    void SetUp() override { plat::dos::resetDosServices(); }
    void TearDown() override { plat::dos::resetDosServices(); }

    static void putName(const std::string& name) {
        // The extra byte copies the terminating zero, which ends the name in DOS memory.
        std::memcpy(plat::memBytes(kNameAt, uint32_t(name.size() + 1)), name.c_str(), name.size() + 1);
    }
    // Loads the registers as a DOS program would: AX holds the function in its high byte and the
    // subfunction or access mode in its low byte, BX the handle, CX the byte count and DS:DX the
    // name or buffer. msDos changes the registers in place, and the changed set is returned.
    static Registers call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, FarPtr at = kNameAt, uint16_t flags = 0) {
        Registers r;
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.ds = at.segment;
        r.dx = at.offset;
        r.flags = flags;
        plat::msDos(r);
        return r;
    }
    // Carry decides how AX reads: clear means a result such as a handle or byte count, set means a
    // DOS error number. Check it before using AX.
    static bool carry(const Registers& r) { return (r.flags & plat::kCarryFlag) != 0; }
};

TEST_F(DosCallsTest, OpenReadControlDataAndCloseByNameIgnoringCase) {
    DeviceScript s;
    plat::registerCharDevice(makeDevice("SCSIMGR$", s));
    putName("scsimgr$");
    // A flag bit besides carry must survive the calls.
    const Registers open = call(0x3D00, 0, 0, kNameAt, 0x0200 | plat::kCarryFlag);
    ASSERT_FALSE(carry(open)) << "error " << open.ax;
    // Carry went in set, so a successful open has to clear it actively, and has to leave 0x0200 as
    // it was.
    EXPECT_EQ(open.flags, 0x0200);
    EXPECT_GE(open.ax, 5);  // never a standard handle
    EXPECT_EQ(s.opens, 1);

    // Eight marked bytes for a read of four: the last four must still be 0xEE, which shows that
    // nothing is written past the count.
    std::memset(plat::memBytes(kDestAt, 8), 0xEE, 8);
    const Registers io = call(0x4402, open.ax, 4, kDestAt);
    ASSERT_FALSE(carry(io)) << "error " << io.ax;
    EXPECT_EQ(io.ax, 4);
    EXPECT_EQ(s.lastCount, 4);
    const uint8_t* d = plat::memBytes(kDestAt, 8);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 8),
              (std::vector<uint8_t>{0x5A, 0x5B, 0x5C, 0x5D, 0xEE, 0xEE, 0xEE, 0xEE}));

    const Registers close = call(0x3E00, open.ax);
    EXPECT_FALSE(carry(close));
    EXPECT_EQ(s.closes, 1);
    // The handle is gone now.
    const Registers again = call(0x3E00, open.ax);
    EXPECT_TRUE(carry(again));
    EXPECT_EQ(again.ax, 6);
    const Registers ioAfter = call(0x4402, open.ax, 4, kDestAt);
    EXPECT_TRUE(carry(ioAfter));
    EXPECT_EQ(ioAfter.ax, 6);
}

struct FailureCase {
    const char* what;
    const char* deviceName;  // the registered device
    const char* openName;    // the name in DS:DX
    DeviceScript script;
    uint16_t function;  // AX of the failing call (after a successful open when not 3Dh)
    uint16_t expectedError;
};

class DosCallFailureTest : public DosCallsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DosCallFailureTest, FailsWithCarryAndTheDosError) {
    // A copy, because the device's callbacks count into the script and the parameter itself is
    // const.
    FailureCase c = GetParam();
    plat::registerCharDevice(makeDevice(c.deviceName, c.script));
    putName(c.openName);
    Registers r;
    // An open case fails in the call under test itself. The others first need a good handle, and
    // the ASSERT there keeps a failed setup from passing as the expected error.
    if ((c.function >> 8) == 0x3D) {
        r = call(c.function);
    } else {
        const Registers open = call(0x3D00);
        ASSERT_FALSE(carry(open)) << "error " << open.ax;
        r = call(c.function, open.ax, 4, kDestAt);
    }
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, c.expectedError);
}

// These helpers each change one default, so that a script can be written inline in the table of
// cases.
DeviceScript openFails() {
    DeviceScript s;
    s.openOk = false;
    return s;
}
DeviceScript ioctlFails() {
    DeviceScript s;
    s.ioctlOk = false;
    return s;
}
DeviceScript closeFails() {
    DeviceScript s;
    s.closeOk = false;
    return s;
}
// Leaves the callback unset, which is not the same as one that fails: the table expects error 1
// here but 5 for ioctlFails.
DeviceScript noIoctl() {
    DeviceScript s;
    s.hasIoctl = false;
    return s;
}

// The first case drops only the final $, so a name must match in full. The numbers are DOS errors:
// 1 invalid function, 2 file not found, 5 access denied, 12 invalid access mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, DosCallFailureTest,
    ::testing::Values(FailureCase{"unknown name", "SCSIMGR$", "SCSIMGR", {}, 0x3D00, 2},
                      FailureCase{"a plain file name", "SCSIMGR$", "IMAGE.BIN", {}, 0x3D02, 2},
                      FailureCase{"open callback fails", "SCSIMGR$", "SCSIMGR$", openFails(), 0x3D00, 5},
                      FailureCase{"access mode 3", "SCSIMGR$", "SCSIMGR$", {}, 0x3D03, 12},
                      FailureCase{"ioctl callback fails", "SCSIMGR$", "SCSIMGR$", ioctlFails(), 0x4402, 5},
                      FailureCase{"device takes no ioctl", "SCSIMGR$", "SCSIMGR$", noIoctl(), 0x4402, 1},
                      FailureCase{"close callback fails", "SCSIMGR$", "SCSIMGR$", closeFails(), 0x3E00, 5},
                      FailureCase{"other ioctl subfunction", "SCSIMGR$", "SCSIMGR$", {}, 0x4400, 1},
                      FailureCase{"other function", "SCSIMGR$", "SCSIMGR$", {}, 0x4E00, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& i) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "access mode
        // 3" becomes access_mode_3. Two descriptions that end up the same would clash.
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(DosCallsTest, HandlesRunOutAndBadHandlesAreRefused) {
    DeviceScript s;
    plat::registerCharDevice(makeDevice("DEV$", s));
    putName("DEV$");
    std::vector<uint16_t> handles;
    for (;;) {
        const Registers r = call(0x3D00);
        if (carry(r)) {
            EXPECT_EQ(r.ax, 4);  // too many open files
            break;
        }
        handles.push_back(r.ax);
        // A bound for the loop: if opens never failed, the test would otherwise run forever.
        ASSERT_LT(handles.size(), 100u) << "handles never run out";
    }
    EXPECT_EQ(handles.size(), 15u);  // 5 to 19
    // The values just outside 5 to 19 on either side, 4 and 20, and the two extremes of the
    // register.
    for (uint16_t bad : {uint16_t(0), uint16_t(4), uint16_t(20), uint16_t(0xFFFF)}) {
        const Registers r = call(0x3E00, bad);
        EXPECT_TRUE(carry(r)) << bad;
        EXPECT_EQ(r.ax, 6) << bad;
    }
    // A freed handle is given out again.
    EXPECT_FALSE(carry(call(0x3E00, handles[3])));
    // Every other handle is still open, so the number just freed is the only one this open can
    // get.
    const Registers r = call(0x3D00);
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.ax, handles[3]);
}

TEST_F(DosCallsTest, ReplacedDeviceServesNewOpensWhileOpenHandlesKeepTheOld) {
    DeviceScript first, second;
    // Different fill bytes tell the devices apart: a read of one byte returns the fill itself.
    first.fill = 0x10;
    second.fill = 0x80;
    plat::registerCharDevice(makeDevice("SCSIMGR$", first));
    putName("SCSIMGR$");
    const Registers oldHandle = call(0x3D00);
    ASSERT_FALSE(carry(oldHandle));
    // The name differs only in case, so this must replace the first device and not add another
    // beside it.
    plat::registerCharDevice(makeDevice("scsimgr$", second));
    const Registers newHandle = call(0x3D00);
    ASSERT_FALSE(carry(newHandle));

    ASSERT_FALSE(carry(call(0x4402, oldHandle.ax, 1, kDestAt)));
    EXPECT_EQ(plat::peekByte(kDestAt), 0x10);
    ASSERT_FALSE(carry(call(0x4402, newHandle.ax, 1, kDestAt)));
    EXPECT_EQ(plat::peekByte(kDestAt), 0x80);
    EXPECT_EQ(first.opens, 1);
    EXPECT_EQ(second.opens, 1);
}

TEST_F(DosCallsTest, FarCallReachesTheEntryRegisteredAtThatSegmentAndOffset) {
    std::vector<std::string> calls;
    // Segment 0C5A and offset 0012 give linear 0xC5A0 + 0x12 = 0xC5B2. The pair 0C5B:0002 gives
    // 0xC5B0 + 2, the same byte, but must not find this entry.
    const FarPtr entry{0x0012, 0x0C5A};
    const FarPtr inner{0x0000, 0x0D00};
    plat::registerFarEntry(
        [&calls](FarPtr arg) {
            calls.push_back("inner " + std::to_string(arg.segment) + ":" + std::to_string(arg.offset));
        },
        inner);
    const FarPtr returned = plat::registerFarEntry(
        [&calls, inner](FarPtr arg) {
            calls.push_back("entry " + std::to_string(arg.segment) + ":" + std::to_string(arg.offset));
            // Resident code may call and register others while it runs.
            plat::callFar(inner, FarPtr{2, 1});
            // This entry is never called here. What counts is that registering returns while
            // another entry is still running, which it could not if callFar held a plain lock
            // around the call.
            plat::registerFarEntry([](FarPtr) {}, FarPtr{0x0000, 0x0E00});
        },
        entry);
    EXPECT_EQ(returned, entry);

    plat::callFar(entry, FarPtr{0x0034, 0x1234});
    // The numbers are decimal, segment first: 0x1234 is 4660 and 0x34 is 52. The order shows that
    // the outer entry ran first and reached the inner one.
    EXPECT_EQ(calls, (std::vector<std::string>{"entry 4660:52", "inner 1:2"}));

    // Nothing there: the same linear address under another segment:offset,
    // and an unregistered one, end the run with an invalid pointer operation.
    EXPECT_EQ(exitCodeOf([] { plat::callFar(FarPtr{0x0002, 0x0C5B}, FarPtr{}); }), 204);
    EXPECT_EQ(exitCodeOf([] { plat::callFar(FarPtr{0x0013, 0x0C5A}, FarPtr{}); }), 204);
    // A new machine forgets the entries.
    plat::dos::resetDosServices();
    EXPECT_EQ(exitCodeOf([entry] { plat::callFar(entry, FarPtr{}); }), 204);
}

TEST_F(DosCallsTest, FarEntriesRegisterFromManyThreadsWhileCallsRun) {
    // Calls to the busy entry add 1 and calls to the threads' entries add 1000, so the total shows
    // which kind ran.
    std::atomic<int> hits{0};
    const FarPtr busy{0x0000, 0x0C00};
    plat::registerFarEntry([&hits](FarPtr) { hits.fetch_add(1, std::memory_order_relaxed); }, busy);
    constexpr int kThreads = 4, kPerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it, while hits is shared and outlives the
        // threads, which are joined below.
        threads.emplace_back([t, &hits] {
            for (int i = 0; i < kPerThread; ++i)
                plat::registerFarEntry([&hits](FarPtr) { hits.fetch_add(1000, std::memory_order_relaxed); },
                                       FarPtr{uint16_t(i), uint16_t(0x1000 + t)});
        });
    }
    constexpr int kCalls = 5000;
    for (int i = 0; i < kCalls; ++i) plat::callFar(busy, FarPtr{});
    // After the join every registration is complete. The count must then be exactly kCalls, since
    // registering an entry must not run it.
    for (auto& th : threads) th.join();
    EXPECT_EQ(hits.load(), kCalls);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) plat::callFar(FarPtr{uint16_t(i), uint16_t(0x1000 + t)}, FarPtr{});
    // 5000 + 1000 * 4 * 300 = 1205000, so each entry ran once. Some pairs share a linear address,
    // such as 1000:0010 and 1001:0000, and still have to stay separate entries.
    EXPECT_EQ(hits.load(), kCalls + 1000 * kThreads * kPerThread);
}

}  // namespace
