// SPDX-License-Identifier: MIT
// The speaker on the program's clock: the tone log, the tone list, and the
// WAV file with its square waves and silences.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/options.h"
#include "platform/pc/speaker.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/files.h"
#include "support/machine_options.h"

namespace {

using namespace plat;

void bootSpeaker(const std::string& speaker) { support::MachineOptions().speaker(speaker).boot(); }

// 1100 Hz for 47 ms, 31 ms silence, then a silent 18 Hz tone of 10 ms, a
// tone cut short by the next toneOn, and one still sounding at the end.
void playPattern() {
    toneOn(1100);
    delayMs(47);
    toneOff();
    delayMs(31);
    toneOn(18);
    delayMs(10);
    toneOff();
    toneOff();  // nothing sounds: no tone
    toneOn(2000);
    delayMs(20);
    toneOn(950);  // ends the 2000 Hz tone
    delayMs(5);
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Speaker : public ::testing::Test {
protected:
    void TearDown() override { plat::testing::shutdownMachine(); }
};

TEST_F(Speaker, ToneLogAndToneListHoldEachToneOnTheClock) {
    const std::string log = (support::testDirectory() / "tones.log").string();
    bootSpeaker("log:" + log);
    ASSERT_EQ(plat::testing::runProgram(playPattern), 0);
    auto t = plat::testing::tones();
    plat::testing::shutdownMachine();  // ends the tone still sounding
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].atMs, 0);
    EXPECT_EQ(t[0].hz, 1100u);
    EXPECT_EQ(t[0].ms, 47u);
    EXPECT_FALSE(t[0].silent);
    EXPECT_EQ(t[1].atMs, 78);
    EXPECT_EQ(t[1].hz, 18u);
    EXPECT_TRUE(t[1].silent);
    EXPECT_EQ(t[2].atMs, 88);
    EXPECT_EQ(t[2].ms, 20u);
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              R"({"time":"12:00:00.00","at":0,"hz":1100,"ms":47})",
                              R"({"time":"12:00:00.07","at":78,"hz":18,"ms":10,"silent":true})",
                              R"({"time":"12:00:00.08","at":88,"hz":2000,"ms":20})",
                              R"({"time":"12:00:00.10","at":108,"hz":950,"ms":5})",
                          }));
}

struct Wav {
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
    return v;
}

Wav readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav w;
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 ||
        b.compare(36, 4, "data") != 0)
        return w;
    w.format = uint16_t(le(b, 20, 2));
    w.channels = uint16_t(le(b, 22, 2));
    w.rate = le(b, 24, 4);
    w.bits = uint16_t(le(b, 34, 2));
    uint32_t bytes = le(b, 40, 4);
    EXPECT_EQ(le(b, 4, 4), 36 + bytes);
    EXPECT_EQ(b.size(), 44 + size_t(bytes));
    for (size_t i = 44; i + 1 < 44 + size_t(bytes); i += 2) w.samples.push_back(int16_t(uint16_t(le(b, i, 2))));
    return w;
}

// Sign changes in [from, to) samples: twice the frequency per second.
int crossings(const std::vector<int16_t>& s, size_t from, size_t to) {
    int n = 0;
    for (size_t i = from + 1; i < to; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0) && s[i - 1] != 0 && s[i] != 0) ++n;
    return n;
}

bool silentSpan(const std::vector<int16_t>& s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (s[i] != 0) return false;
    return true;
}

TEST_F(Speaker, WavFileLaysSquareWavesAndSilenceOnTheClock) {
    const std::string path = (support::testDirectory() / "tones.wav").string();
    bootSpeaker("wav:" + path);
    ASSERT_EQ(plat::testing::runProgram([] {
                  toneOn(1000);
                  delayMs(200);
                  toneOff();
                  delayMs(100);
                  toneOn(10);  // silent, but takes its time
                  delayMs(50);
                  toneOff();
                  toneOn(2200);
                  delayMs(100);
                  toneOff();
              }),
              0);
    plat::testing::shutdownMachine();
    Wav w = readWav(path);
    ASSERT_EQ(w.format, 1);
    ASSERT_EQ(w.channels, 1);
    ASSERT_EQ(w.bits, 16);
    ASSERT_GT(w.rate, 8000u);
    const size_t perMs = w.rate / 1000;  // 22 at 22050 Hz: spans below stay inside
    auto at = [&](int ms) { return size_t(uint64_t(ms) * w.rate / 1000); };
    ASSERT_EQ(w.samples.size(), at(450));  // ends with the last tone
    // 1000 Hz over 200 ms: 400 sign changes (one either way at the edges).
    EXPECT_NEAR(crossings(w.samples, 0, at(200)), 400, 1);
    EXPECT_TRUE(silentSpan(w.samples, at(200) + perMs, at(350) - perMs));
    EXPECT_NEAR(crossings(w.samples, at(350), at(450)), 440, 1);
}

TEST_F(Speaker, OffAndAutoWithoutHardwareStillListTheTones) {
    for (const char* desc : {"off", "auto"}) {
        bootSpeaker(desc);
        ASSERT_EQ(plat::testing::runProgram(playPattern), 0);
        EXPECT_EQ(plat::testing::tones().size(), 3u) << desc;
    }
}

// The speaker device a run opens, a file of the test's own in its place: the
// tone events it is sent show whether it was opened at all.  A virtual clock
// with auto never sounds the host; pcspkr asked for by name still does.
TEST_F(Speaker, AutoSoundsTheHostOnTheRealClockOnly) {
    struct Case {
        bool virtualClock;
        const char* speaker;
        std::vector<int> sent;  // the tone values written to the device
    };
    const Case cases[] = {
        {false, "auto", {1100, 0, 0}},  // the tone, its end, and silence at the close
        {true, "auto", {}},
        {true, "pcspkr", {1100, 0, 0}},
        {false, "off", {}},
    };
    for (const Case& c : cases) {
        support::TempDir dir;
        const std::string device = (dir.path() / "fake-pcspkr-event-spkr").string();
        support::writeFile(device, "");
        const plat::testing::SpeakerDevices devices{(dir.path() / "*-pcspkr-event-spkr").string(),
                                                    {(dir.path() / "console").string()}};
        plat::testing::useSpeakerDevices(&devices);
        support::MachineOptions options;
        if (!c.virtualClock) options.realClock();
        options.speaker(c.speaker).boot();
        ASSERT_EQ(plat::testing::runProgram([] {
                      toneOn(1100);
                      toneOff();
                  }),
                  0);
        plat::testing::shutdownMachine();
        plat::testing::useSpeakerDevices(nullptr);
        const std::string bytes = support::readFile(device);
        ASSERT_EQ(bytes.size() % sizeof(input_event), 0u);
        std::vector<int> sent;
        for (size_t at = 0; at < bytes.size(); at += sizeof(input_event)) {
            input_event ev{};
            std::memcpy(&ev, bytes.data() + at, sizeof ev);
            EXPECT_EQ(ev.type, EV_SND);
            sent.push_back(ev.value);
        }
        EXPECT_EQ(sent, c.sent) << c.speaker << (c.virtualClock ? " on the virtual clock" : " on the real clock");
        EXPECT_EQ(plat::testing::tones().size(), 1u) << c.speaker;
    }
}

}  // namespace
