// SPDX-License-Identifier: MIT
// The PC speaker: tones on the program's clock, to the kernel's speaker
// device, a WAV file, a JSON log, or nowhere.
#include <fcntl.h>
#include <glob.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/pc/clock.h"
#include "platform/pc/hooks.h"
#include "platform/pc/speaker.h"
#include "platform/services.h"

namespace plat {
namespace {

// Turns toneOn and toneOff into timed tones and passes them to one backend. A backend hears of a
// tone twice: start and stop act while it sounds, and record gets the finished tone with its
// length. The hardware uses the first pair, the WAV file and the log use record. All state sits in
// gSpeaker, and endTone is the one place where a tone is completed, so a new tone, toneOff and
// stopSpeaker all go through it.
constexpr unsigned kSilentAtOrBelow = 18;
constexpr uint32_t kWavRate = 22050;
constexpr int16_t kWavLevel = 8000;

class Backend {
public:
    virtual ~Backend() = default;
    virtual void start(unsigned hz) {}  // a tone begins (hz above 18)
    virtual void stop() {}              // it ends
    virtual void record(const core::Tone& t, int64_t msOfDay) {}
};

const core::SpeakerDevices kHostSpeakerDevices{"/dev/input/by-path/*-pcspkr-event-spkr",
                                               {"/dev/console", "/dev/tty0", "/dev/tty"}};
// Borrowed, not owned: the object must outlive its use by startSpeaker.
const core::SpeakerDevices* gDevices = nullptr;  // a test's own, or none

// The kernel's PC speaker input device, or the console tone ioctl.
class HardwareSpeaker : public Backend {
public:
    // Takes the first input device that opens for writing, then the first console that accepts the
    // tone ioctl. Returns null when neither is found, and the caller decides whether that is worth
    // a message.
    static std::unique_ptr<HardwareSpeaker> open(const core::SpeakerDevices& devices) {
        glob_t g{};
        if (::glob(devices.inputDevices.c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                int fd = ::open(g.gl_pathv[i], O_WRONLY | O_CLOEXEC);
                if (fd >= 0) {
                    ::globfree(&g);
                    return std::unique_ptr<HardwareSpeaker>(new HardwareSpeaker(fd, true));
                }
            }
        }
        ::globfree(&g);
        for (const std::string& path : devices.consoles) {
            // O_NOCTTY keeps a terminal opened here from becoming the process's controlling
            // terminal.
            int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) continue;
            // Period 0 means no sound, so this tests for the ioctl without a click. A terminal
            // that opens but lacks it is closed and skipped.
            if (::ioctl(fd, KIOCSOUND, 0) == 0)
                return std::unique_ptr<HardwareSpeaker>(new HardwareSpeaker(fd, false));
            ::close(fd);
        }
        return nullptr;
    }
    // Silences the device first, since a kernel tone could otherwise go on after the descriptor is
    // closed.
    ~HardwareSpeaker() override {
        stop();
        ::close(fd_);
    }
    // The input device takes the frequency itself, the ioctl a period in ticks of the 1193180 Hz
    // timer: 440 Hz gives 2711. hz must not be 0, which toneOn ensures by starting only tones
    // above 18.
    void start(unsigned hz) override {
        if (input_)
            send(int(hz));
        else
            ::ioctl(fd_, KIOCSOUND, int(1193180 / hz));
    }
    void stop() override {
        if (input_)
            send(0);
        else
            ::ioctl(fd_, KIOCSOUND, 0);
    }

private:
    HardwareSpeaker(int fd, bool input) : fd_(fd), input_(input) {}
    void send(int value) {
        input_event ev{};
        ev.type = EV_SND;
        ev.code = SND_TONE;
        ev.value = value;
        ssize_t n = ::write(fd_, &ev, sizeof ev);
        (void)n;
    }
    int fd_;
    bool input_;
};

class ToneLog : public Backend {
public:
    explicit ToneLog(std::unique_ptr<core::RecordSink> f) : f_(std::move(f)) {}
    ~ToneLog() override { f_->close(); }
    // Writes one JSON object per line; the silent key appears only on silent tones.
    void record(const core::Tone& t, int64_t msOfDay) override {
        char line[160];
        const int n = std::snprintf(line, sizeof line, "{\"time\":\"%s\",\"at\":%lld,\"hz\":%u,\"ms\":%u%s}\n",
                                    core::formatTimeOfDay(msOfDay).c_str(), (long long)t.atMs, t.hz, t.ms,
                                    t.silent ? ",\"silent\":true" : "");
        f_->write(std::string_view(line, size_t(n)));
    }

private:
    std::unique_ptr<core::RecordSink> f_;
};

// Mono 16-bit PCM: silence up to each tone's start, then a square wave at
// its frequency for its length.  In a file the header is kept valid after
// every tone; in a pipe, which cannot be rewritten, it gives the lengths as
// unknown (the largest values), as streamed WAV does.
class WavFile : public Backend {
public:
    // A seekable file starts with zero lengths and has them filled in later by writeAt.
    explicit WavFile(std::unique_ptr<core::RecordSink> f) : f_(std::move(f)) {
        f_->write(header(f_->seekable() ? 0 : kUnknownLength));
    }
    ~WavFile() override {
        if (f_->seekable()) f_->writeAt(0, header(written_ * 2));
        f_->close();
    }
    // A tone at 1000 ms lasting 100 ms covers samples 22050 to 24255: in a new file that is 22050
    // samples of silence, then 2205 of square wave.
    void record(const core::Tone& t, int64_t) override {
        uint64_t first = sampleAt(t.atMs);
        uint64_t last = sampleAt(t.atMs + t.ms);
        if (first < written_) first = written_;  // never rewrite the past
        std::vector<int16_t> buf;
        while (written_ < first) {
            // Works in pieces of at most 65536 samples, so a long pause does not need a buffer of
            // its full length.
            buf.assign(size_t(std::min<uint64_t>(first - written_, 65536)), 0);
            put(buf);
        }
        // The samples of this tone that fall into the part already written; starting the count
        // there keeps the wave in phase. If the whole tone lies in that part, the loop below
        // writes nothing.
        uint64_t n0 = first - sampleAt(t.atMs);
        while (written_ < last) {
            size_t n = size_t(std::min<uint64_t>(last - written_, 65536));
            buf.resize(n);
            for (size_t i = 0; i < n; ++i) {
                uint64_t k = n0 + (written_ - first) + i;
                // The quotient counts half periods, and even ones are high. At 441 Hz a period is
                // 50 samples: k from 0 to 24 is high, 25 to 49 low.
                bool high = t.silent ? false : ((2 * k * t.hz) / kWavRate) % 2 == 0;
                buf[i] = t.silent ? 0 : high ? kWavLevel : int16_t(-kWavLevel);
            }
            put(buf);
        }
        if (f_->seekable()) f_->writeAt(0, header(written_ * 2));
    }

private:
    // The largest data length whose RIFF size, 36 more, still fits in 32 bits.
    static constexpr uint64_t kUnknownLength = 0xFFFFFFFFu - 36;
    // Rounds down from the absolute time, so rounding errors do not add up from tone to tone.
    static uint64_t sampleAt(int64_t ms) { return uint64_t(ms < 0 ? 0 : ms) * kWavRate / 1000; }
    // Writes the low byte first whatever the host's byte order: -8000 is 0xE0C0 and goes out as C0
    // E0.
    void put(const std::vector<int16_t>& buf) {
        std::string bytes(buf.size() * 2, '\0');
        for (size_t i = 0; i < buf.size(); ++i) {
            bytes[2 * i] = char(uint16_t(buf[i]) & 0xFF);
            bytes[2 * i + 1] = char((uint16_t(buf[i]) >> 8) & 0xFF);
        }
        f_->write(bytes);
        written_ += buf.size();
    }
    // Builds the 44 byte header. The RIFF size leaves out its own first 8 bytes, so 4410 bytes of
    // data give 4446. Longer data is capped at kUnknownLength.
    static std::string header(uint64_t dataBytes64) {
        auto le32 = [](uint8_t* p, uint32_t v) {
            for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
        };
        auto le16 = [](uint8_t* p, uint16_t v) {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
        };
        uint8_t h[44] = {};
        auto tag = [](uint8_t* p, std::string_view t) { std::copy(t.begin(), t.end(), p); };
        const uint32_t dataBytes = uint32_t(std::min<uint64_t>(dataBytes64, kUnknownLength));
        tag(h, "RIFF");
        le32(h + 4, 36 + dataBytes);
        tag(h + 8, "WAVEfmt ");
        le32(h + 16, 16);
        le16(h + 20, 1);  // PCM
        le16(h + 22, 1);  // mono
        le32(h + 24, kWavRate);
        le32(h + 28, kWavRate * 2);
        le16(h + 32, 2);
        le16(h + 34, 16);
        tag(h + 36, "data");
        le32(h + 40, dataBytes);
        return std::string(reinterpret_cast<const char*>(h), sizeof h);
    }
    std::unique_ptr<core::RecordSink> f_;
    uint64_t written_ = 0;  // samples
};

// hz and the two start times mean something only while on is true.
struct Speaker {
    std::unique_ptr<Backend> backend;
    bool on = false;
    unsigned hz = 0;
    int64_t startMs = 0;
    int64_t startOfDayMs = 0;
    std::vector<core::Tone> tones;
};
Speaker gSpeaker;

// Does nothing when no tone sounds, so callers need not check. The tone joins the list even
// without a backend. A clock that went backwards gives length 0.
void endTone() {
    if (!gSpeaker.on) return;
    gSpeaker.on = false;
    core::Tone t;
    t.atMs = gSpeaker.startMs;
    t.hz = gSpeaker.hz;
    int64_t len = clock::nowMs() - gSpeaker.startMs;
    t.ms = unsigned(len < 0 ? 0 : len);
    t.silent = gSpeaker.hz <= kSilentAtOrBelow;
    gSpeaker.tones.push_back(t);
    if (gSpeaker.backend) {
        // A silent tone was never started on the backend, so it is not stopped, but it is still
        // recorded.
        if (!t.silent) gSpeaker.backend->stop();
        gSpeaker.backend->record(t, gSpeaker.startOfDayMs);
    }
}

}  // namespace

namespace core {

bool startSpeaker(SpeakerKind kind, const std::string& file, bool allowHardware, std::string& error) {
    stopSpeaker();
    // Also empties the tone list of the previous run.
    gSpeaker = Speaker{};
    switch (kind) {
    case SpeakerKind::Off: return true;
    case SpeakerKind::Auto:
    case SpeakerKind::Pcspkr:
        // A virtual clock takes no wall time: its tones would be clicks at
        // random moments of the host's day, so auto means silence there.
        if (kind == SpeakerKind::Auto && clock::isVirtual()) return true;
        if (!allowHardware && !gDevices) return true;
        gSpeaker.backend = HardwareSpeaker::open(gDevices ? *gDevices : kHostSpeakerDevices);
        // A missing device is no failure: only an explicit Pcspkr gets a message, and both kinds
        // carry on silently with true.
        if (!gSpeaker.backend && kind == SpeakerKind::Pcspkr)
            hooks().reportLine(
                "quenda: the PC speaker cannot be opened (no pcspkr device and no console "
                "tone ioctl); running silent");
        return true;
    case SpeakerKind::Wav:
    case SpeakerKind::Log: {
        const bool wav = kind == SpeakerKind::Wav;
        auto f = hooks().openRecord(file, std::string(wav ? "--speaker=wav:" : "--speaker=log:") + file, error);
        if (!f) return false;
        if (wav)
            gSpeaker.backend = std::make_unique<WavFile>(std::move(f));
        else
            gSpeaker.backend = std::make_unique<ToneLog>(std::move(f));
        return true;
    }
    }
    return true;
}

void stopSpeaker() {
    // Must come before the reset, so that the last tone still reaches the file. The tone list
    // stays readable afterwards.
    endTone();
    gSpeaker.backend.reset();
}

const std::vector<Tone>& toneList() { return gSpeaker.tones; }

void useSpeakerDevices(const SpeakerDevices* devices) { gDevices = devices; }

}  // namespace core

void toneOn(unsigned hz) {
    core::hooks().service();
    // Calling toneOn during a tone ends that one and records it separately.
    endTone();
    gSpeaker.on = true;
    gSpeaker.hz = hz;
    gSpeaker.startMs = clock::nowMs();
    gSpeaker.startOfDayMs = clock::timeOfDayMs();
    if (gSpeaker.backend && hz > kSilentAtOrBelow) gSpeaker.backend->start(hz);
}

void toneOff() {
    core::hooks().service();
    endTone();
}

}  // namespace plat
