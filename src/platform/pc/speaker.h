// SPDX-License-Identifier: MIT
// The PC speaker: tones to the console's speaker, a WAV file, a tone log or
// nowhere (speaker.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// --speaker: where the tones go.  Wav and Log write them to a file.
enum class SpeakerKind { Auto, Pcspkr, Wav, Log, Off };

namespace core {

// Opens the backend (file: of SpeakerKind::Wav and Log); false: error holds
// a one-line reason (fatal).  Auto on the virtual clock is silence.
bool startSpeaker(SpeakerKind kind, const std::string& file, bool allowHardware, std::string& error);
void stopSpeaker();  // ends a sounding tone, closes files
struct Tone {
    int64_t atMs;  // clock ms since the run began, when the tone started
    unsigned hz;
    unsigned ms;  // length
    bool silent;  // 18 Hz and below
};
const std::vector<Tone>& toneList();

// Where the PC speaker is looked for: the kernel's speaker input devices (a
// glob pattern), then the consoles that take the tone ioctl, in order.
struct SpeakerDevices {
    std::string inputDevices;
    std::vector<std::string> consoles;
};
// Tests put devices of their own in place (nullptr: the host's again); they
// are opened even where the boot does not allow the host's hardware.
void useSpeakerDevices(const SpeakerDevices* devices);
}  // namespace core
}  // namespace plat
