// SPDX-License-Identifier: MIT
// Clock waits under the real clock, on a host clock the test controls: each
// wait must end on the hundredth its loop asks for (midnight and a change of
// the local time's offset included), and must get there in one nap where
// nothing on the way can change the reading, not by looking at the clock
// every hundredth.  A wait for requests sleeps until one completes, from
// whichever thread, and still ends on the hundredth where a loop that looked
// every hundredth would have seen it; a key loop sleeps on the keyboard.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/aspi/manager.h"
#include "platform/aspi/transport.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/keyboard.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/machine_options.h"
#include "timing/timing.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kDay = 86400 * kSecond;
// An arbitrary day, far from the epoch, on a whole day of UTC.
constexpr int64_t kDayStart = 20000 * kDay;

// Whether a wake (a completion, a signal) is pending: no wait has taken it.
bool wakePending() {
    pollfd p{plat::core::wakeFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Local time = UTC + offset; the offset may change once, at a whole second
// of UTC (as time zone changes do).  Every reading takes a microsecond;
// naps end exactly at their deadline, or at cueAt when a nap passes it: there
// the cue runs (and has finished), and the nap ends if it left a wake, as the
// host's own nap does.
class FakeHost : public plat::testing::HostClock {
public:
    int64_t utc = kDayStart;
    int32_t offset = 0;
    int64_t changeAt = INT64_MAX;  // UTC second from which newOffset holds
    int32_t newOffset = 0;
    int reads = 0, lookups = 0, naps = 0;

    int64_t utcNs() override {
        ++reads;
        if (reads > 100000) throw std::runtime_error("the wait keeps reading the clock without napping");
        return utc += 1000;
    }
    int32_t localOffsetSeconds(int64_t utcSeconds) override {
        ++lookups;
        return utcSeconds >= changeAt ? newOffset : offset;
    }
    void napUntil(int64_t deadlineNs) override {
        ++naps;
        if (cue && cueAt < deadlineNs) {
            utc = std::max(utc, cueAt);
            std::function<void()> run = std::move(cue);
            cue = nullptr;
            run();
            if (wakePending()) return;
        }
        if (deadlineNs > utc) utc = deadlineNs;
    }
    std::function<void()> cue;
    int64_t cueAt = 0;

    // Puts the local time at hh:mm:ss.hh plus ns (under the current offset).
    void setLocal(const std::string& time, int64_t ns = 0) {
        const int h = std::stoi(time.substr(0, 2)), m = std::stoi(time.substr(3, 2)),
                  s = std::stoi(time.substr(6, 2)), c = std::stoi(time.substr(9, 2));
        utc = kDayStart + ((h * 60 + m) * 60 + s) * kSecond + c * 10 * kMs + ns - int64_t(offset) * kSecond;
    }
    int64_t localNs() const {
        const int64_t local = utc + int64_t(utc / kSecond >= changeAt ? newOffset : offset) * kSecond;
        return ((local - kDayStart) % kDay + kDay) % kDay;
    }
    void resetCounts() { reads = lookups = naps = 0; }
    // The cue at local time hh:mm:ss.hh plus ns.
    void cueLocal(const std::string& time, int64_t ns, std::function<void()> fn) {
        const int64_t now = utc;
        setLocal(time, ns);
        cueAt = utc;
        utc = now;
        cue = std::move(fn);
    }
};

class RealClockWaits : public ::testing::Test {
protected:
    void SetUp() override {
        plat::testing::setHostClock(&host_);
        support::MachineOptions().realClock().boot();
    }
    void TearDown() override {
        plat::testing::shutdownMachine();
        plat::testing::setHostClock(nullptr);
    }
    FakeHost host_;
};

int64_t hundredths(const std::string& time) {
    return ((std::stoi(time.substr(0, 2)) * 60 + std::stoi(time.substr(3, 2))) * 60 +
            std::stoi(time.substr(6, 2))) *
               100 +
           std::stoi(time.substr(9, 2));
}

TEST_F(RealClockWaits, EndOnTheHundredthTheLoopAsksForAndNapRarely) {
    const struct {
        const char* name;
        const char* start;
        int64_t phaseNs;  // into the start hundredth
        int16_t n;
        const char* end;  // the time of day the wait ends at, to the hundredth's first microseconds
        int maxNaps;
    } cases[] = {
        {"one hundredth", "12:00:00.00", 3 * kMs, 1, "12:00:00.01", 1},
        {"late in the start hundredth", "12:00:00.00", 9990000, 50, "12:00:00.50", 1},
        {"across a second", "12:00:00.90", 0, 20, "12:00:01.10", 1},
        {"ten seconds", "12:00:00.50", 5 * kMs, 1000, "12:00:10.50", 1},
        {"the longest", "12:00:00.00", 0, 32767, "12:05:27.67", 1},
        // midnight starts the wait again: 0.1 s before it, then 0.5 s after
        {"across midnight", "23:59:59.90", 0, 50, "00:00:00.50", 2},
        {"reaching midnight", "23:59:59.50", 0, 50, "00:00:00.50", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.setLocal(c.start, c.phaseNs);
        host_.resetCounts();
        ASSERT_EQ(plat::testing::runProgram([&] { waitHundredths(c.n); }), 0);
        const int64_t endNs = hundredths(c.end) * 10 * kMs;
        EXPECT_GE(host_.localNs(), endNs);
        EXPECT_LT(host_.localNs(), endNs + 20000)
            << "ended " << host_.localNs() - endNs << " ns into the hundredth";
        EXPECT_LE(host_.naps, c.maxNaps);
    }
}

TEST_F(RealClockWaits, ZeroReadsNothingAndNegativeReadsOnce) {
    host_.setLocal("12:00:00.00");
    host_.resetCounts();
    ASSERT_EQ(plat::testing::runProgram([] { waitHundredths(0); }), 0);
    EXPECT_EQ(host_.reads, 0);
    ASSERT_EQ(plat::testing::runProgram([] { waitHundredths(-5); }), 0);
    EXPECT_EQ(host_.reads, 1);
    EXPECT_EQ(host_.naps, 0);
}

TEST_F(RealClockWaits, ALocalTimeChangeIsSeenWhenItHappens) {
    const struct {
        const char* name;
        int32_t newOffset;  // from 02:00:00 local
        const char* end;
    } cases[] = {
        // the clock jumps past the end: the wait ends at the change
        {"an hour forward", 3600, "03:00:00.00"},
        // the clock goes back: the wait starts again from the new time
        {"an hour back", -3600, "01:00:05.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.offset = 0;
        host_.setLocal("01:59:58.00");
        host_.changeAt = (kDayStart + 2 * 3600 * kSecond) / kSecond;
        host_.newOffset = c.newOffset;
        ASSERT_EQ(plat::testing::runProgram([] { waitHundredths(500); }), 0);
        const int64_t endNs = hundredths(c.end) * 10 * kMs;
        EXPECT_GE(host_.localNs(), endNs);
        EXPECT_LT(host_.localNs(), endNs + 20000);
        // the nap that meets the change stops at each whole second on the way
        EXPECT_LE(host_.naps, 3 + (c.newOffset < 0 ? 5 : 0));
    }
}

TEST_F(RealClockWaits, TimeSlicesEndWhereTheClockShowsTheNextReading) {
    const struct {
        const char* name;
        const char* at;
        int64_t phaseNs;
        int32_t until;      // -1: releaseTimeSlice
        const char* wakes;  // nullptr: no nap at all
    } cases[] = {
        {"next hundredth", "12:00:00.00", 3 * kMs, -1, "12:00:00.01"},
        {"next hundredth is midnight", "23:59:59.99", 5 * kMs, -1, "00:00:00.00"},
        {"a target within the second", "12:00:00.00", 0, int32_t(hundredths("12:00:00.40")), "12:00:00.40"},
        {"a target seconds ahead in one nap", "12:00:00.70", 0, int32_t(hundredths("12:00:05.00")), "12:00:05.00"},
        {"a target beyond midnight stops there", "23:59:59.95", 0, 8640000 + 20, "00:00:00.00"},
        {"a target already shown", "12:00:00.40", 0, int32_t(hundredths("12:00:00.40")), nullptr},
        // read before midnight, asked after it: the loop must look again at once
        {"a target from before midnight", "00:00:00.05", 0, int32_t(hundredths("23:59:59.99")), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.setLocal(c.at, c.phaseNs);
        host_.resetCounts();
        ASSERT_EQ(plat::testing::runProgram([&] {
                      if (c.until < 0)
                          plat::releaseTimeSlice();
                      else
                          plat::releaseTimeSliceUntil(c.until);
                  }),
                  0);
        if (!c.wakes) {
            EXPECT_EQ(host_.naps, 0);
            continue;
        }
        EXPECT_EQ(host_.naps, 1);
        const int64_t wakeNs = hundredths(c.wakes) * 10 * kMs;
        EXPECT_GE(host_.localNs(), wakeNs);
        EXPECT_LT(host_.localNs(), wakeNs + 20000);
    }
}

TEST_F(RealClockWaits, ReadingsWithinASecondLookTheOffsetUpOnce) {
    host_.setLocal("12:00:00.00");
    host_.resetCounts();
    int32_t first = -1, last = -1;
    ASSERT_EQ(plat::testing::runProgram([&] {
                  first = hundredthsSinceMidnight();
                  for (int i = 0; i < 999; ++i) last = hundredthsSinceMidnight();
              }),
              0);
    EXPECT_EQ(first, 4320000);
    EXPECT_EQ(last, 4320000);  // a millisecond of readings
    EXPECT_EQ(host_.lookups, 1);

    // Naps look at their deadline's second too: twenty short ones within
    // the second look nothing up; one into the next second looks it up
    // once, and the reading after it finds it looked up already.
    host_.resetCounts();
    ASSERT_EQ(plat::testing::runProgram([&] {
                  for (int i = 0; i < 20; ++i) waitHundredths(1);
                  last = hundredthsSinceMidnight();
              }),
              0);
    EXPECT_EQ(last, 4320020);
    EXPECT_EQ(host_.naps, 20);
    EXPECT_EQ(host_.lookups, 0);
    host_.resetCounts();
    ASSERT_EQ(plat::testing::runProgram([&] {
                  waitHundredths(90);
                  last = hundredthsSinceMidnight();
              }),
              0);
    EXPECT_EQ(last, 4320110);
    EXPECT_EQ(host_.lookups, 1);
}

// A transport whose one request completes when the test says, from a
// thread of its own as the SCSI generic and iSCSI workers and the simulated
// bus's service thread answer; or before submit returns; or never.
class CuedTransport : public plat::aspi::Transport {
public:
    bool answerAtOnce = false;

    int adapterCount() override { return 1; }
    plat::aspi::AdapterInfo adapterInfo(int) override { return {}; }
    void submit(plat::aspi::ScsiRequest, plat::aspi::CompletionFn done) override {
        if (answerAtOnce) return done(plat::aspi::ScsiCompletion{});
        std::lock_guard<std::mutex> g(m_);
        done_ = std::move(done);
    }
    void resetDevice(uint8_t, uint8_t, plat::aspi::CompletionFn) override {}
    bool withdraw(uint8_t, uint8_t) override { return false; }  // it completes all the same: late
    void shutdown() override {}
    // Completes the request on a thread of its own, and waits for that.
    void completeOnItsThread() {
        std::thread([this] {
            plat::aspi::CompletionFn done;
            {
                std::lock_guard<std::mutex> g(m_);
                done = std::move(done_);
            }
            if (done) done(plat::aspi::ScsiCompletion{});
        }).join();
    }

private:
    std::mutex m_;
    plat::aspi::CompletionFn done_;
};

// Posts a TEST UNIT READY to target 0 in a fresh block.
plat::FarPtr postTestUnitReady() {
    const plat::FarPtr block = plat::heapAlloc(plat::srb::kSize);
    uint8_t* b = plat::memBytes(block, plat::srb::kSize);
    std::memset(b, 0, plat::srb::kSize);
    b[plat::srb::kCommand] = plat::srb::kExecuteScsi;
    b[plat::srb::kSenseLength] = 18;
    b[plat::srb::kCdbLength] = 6;
    plat::callFar(plat::aspi::kEntryPoint, block);
    return block;
}

plat::FarPtr statusOf(plat::FarPtr block) {
    return plat::FarPtr{uint16_t(block.offset + plat::srb::kStatus), block.segment};
}

// Every way the request of a wait can end, and the hundredth the wait ends
// on: the one after the completion (where a loop looking every hundredth
// would have seen it), or its bound.  The clock waits of the other loops
// sleep through a completion.
TEST_F(RealClockWaits, ACompletionWaitEndsOnTheHundredthAfterItsRequestCompletes) {
    enum class Wait { Completion, TimeSlice, Until };
    const struct {
        const char* name;
        Wait wait;
        const char* bound;      // the wait's hundredth
        const char* completes;  // nullptr: never
        bool atOnce;            // before submit returns
        bool withdrawn;         // given up before the wait: its completion is late
        const char* ends;
    } cases[] = {
        {"on the transport's thread", Wait::Completion, "12:00:30.00", "12:00:01.234", false, false,
         "12:00:01.24"},
        {"at the start of a hundredth", Wait::Completion, "12:00:30.00", "12:00:02.000", false, false,
         "12:00:02.01"},
        {"before submit returned", Wait::Completion, "12:00:30.00", nullptr, true, false, "12:00:00.01"},
        {"never", Wait::Completion, "12:00:30.00", nullptr, false, false, "12:00:30.00"},
        {"after the bound", Wait::Completion, "12:00:30.00", "12:00:40.000", false, false, "12:00:30.00"},
        {"late, after it was withdrawn", Wait::Completion, "12:00:30.00", "12:00:01.234", false, true,
         "12:00:30.00"},
        {"a bound already passed", Wait::Completion, "11:59:59.00", "12:00:00.005", false, false, "12:00:00.01"},
        {"a bound beyond midnight stops there", Wait::Completion, "24:00:00.20", nullptr, false, false,
         "00:00:00.00"},
        {"a time slice sleeps through it", Wait::TimeSlice, nullptr, "12:00:00.005", false, false, "12:00:00.01"},
        {"a clock wait sleeps through it", Wait::Until, "12:00:05.00", "12:00:01.234", false, false,
         "12:00:05.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool nearMidnight = std::string(c.bound ? c.bound : "").rfind("24:", 0) == 0;
        host_.setLocal(nearMidnight ? "23:59:59.00" : "12:00:00.00", 3 * kMs);
        auto owned = std::make_unique<CuedTransport>();
        CuedTransport* transport = owned.get();
        transport->answerAtOnce = c.atOnce;
        std::string error;
        ASSERT_TRUE(plat::aspi::startManagerWith(std::move(owned), error)) << error;
        // Each case as a fresh run: no completion left over from the last
        // one (which would end the next wait on its next hundredth).
        plat::core::disarmCompletionWake();
        const int32_t bound = !c.bound ? 0 : nearMidnight ? 8640000 + 20 : int32_t(hundredths(c.bound));
        host_.resetCounts();
        ASSERT_EQ(plat::testing::runProgram([&] {
                      const plat::FarPtr block = postTestUnitReady();
                      if (c.withdrawn) plat::pokeShared(statusOf(block), 0);
                      if (c.completes)
                          host_.cueLocal(std::string(c.completes).substr(0, 11),
                                         std::stoi(std::string(c.completes).substr(11)) * kMs,
                                         [transport] { transport->completeOnItsThread(); });
                      switch (c.wait) {
                      case Wait::Completion: plat::releaseTimeSliceUntilCompletion(bound); break;
                      case Wait::TimeSlice: plat::releaseTimeSlice(); break;
                      case Wait::Until: plat::releaseTimeSliceUntil(bound); break;
                      }
                  }),
                  0);
        const int64_t endNs = hundredths(c.ends) * 10 * kMs;
        EXPECT_GE(host_.localNs(), endNs);
        EXPECT_LT(host_.localNs(), endNs + 20000) << "ended " << host_.localNs() - endNs << " ns into it";
        EXPECT_LE(host_.naps, 2);
        EXPECT_FALSE(wakePending()) << "the wake is left for the next wait";
        host_.cue = nullptr;
        plat::aspi::stopManager();
        plat::core::takeWake();
    }
}

// Standard input as a pipe that stays open, for the test's life.
class PipedStdin {
public:
    PipedStdin() {
        EXPECT_EQ(::pipe(fds_), 0);
        saved_ = ::dup(0);
        ::dup2(fds_[0], 0);
    }
    ~PipedStdin() {
        ::dup2(saved_, 0);
        ::close(saved_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void type(const char* text) { EXPECT_GT(::write(fds_[1], text, std::strlen(text)), 0); }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// The one-key prompt's loop on piped keys: after keyPressed found no key the
// time slice sleeps on the keyboard, not on the clock (the loop reads no
// clock, so nothing it sees changes before a key), and a wake or a key ends
// that sleep at once.  A clock reading or a change of the screen in between
// is another loop: the nap to the next hundredth again.
TEST_F(RealClockWaits, AKeyLoopSleepsOnTheKeyboardUntilAKeyOrAWake) {
    PipedStdin in;
    plat::core::resetKeyboard(plat::core::KeySource::Stream, {});
    host_.setLocal("12:00:00.00", 3 * kMs);
    host_.resetCounts();
    uint8_t key = 0;
    const auto quick = [](const std::function<void()>& fn) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        return std::chrono::steady_clock::now() - start <
               std::chrono::milliseconds(plat::core::kKeyLoopSleepMs / 2);
    };
    ASSERT_EQ(plat::testing::runProgram([&] {
                  EXPECT_FALSE(plat::keyPressed());
                  plat::core::wakeWaits();
                  EXPECT_TRUE(quick([] { plat::releaseTimeSlice(); })) << "the wake ended the sleep";
                  EXPECT_FALSE(wakePending());
                  EXPECT_EQ(host_.naps, 0);

                  EXPECT_FALSE(plat::keyPressed());
                  hundredthsSinceMidnight();
                  plat::releaseTimeSlice();  // a clock loop: its nap
                  EXPECT_EQ(host_.naps, 1);

                  EXPECT_FALSE(plat::keyPressed());
                  plat::writeText("*");
                  plat::releaseTimeSlice();  // the screen changes: its nap
                  EXPECT_EQ(host_.naps, 2);

                  EXPECT_FALSE(plat::keyPressed());
                  std::thread typist([&in] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      in.type("7");
                  });
                  EXPECT_TRUE(quick([] { plat::releaseTimeSlice(); })) << "the key ended the sleep";
                  typist.join();
                  EXPECT_TRUE(plat::keyPressed());
                  key = plat::readKey();
              }),
              0);
    EXPECT_EQ(key, '7');
    EXPECT_EQ(host_.naps, 2);
}

// On the host's own clock, a completion wait half a minute long ends on a
// completion from another thread.
TEST(RealClockNaps, AWakeEndsANapOnTheHostClock) {
    plat::testing::setHostClock(nullptr);
    support::MachineOptions().realClock().boot();
    int32_t start = 0, end = 0;
    ASSERT_EQ(plat::testing::runProgram([&] {
                  start = hundredthsSinceMidnight();
                  std::thread completion([] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(30));
                      plat::core::noteCompletion();
                  });
                  plat::releaseTimeSliceUntilCompletion(start + 3000);
                  completion.join();
                  end = hundredthsSinceMidnight();
              }),
              0);
    EXPECT_LT((end - start + 8640000) % 8640000, 1500) << "the completion did not end the nap";
    EXPECT_FALSE(wakePending());
    plat::testing::shutdownMachine();
}

}  // namespace
