// The PC speaker: tones to the console's speaker, a WAV file, a tone log or
// nowhere (speaker.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/options.h"

namespace plat::core {

// Opens the backend (file: of SpeakerKind::Wav and Log); false: error holds
// a one-line reason (fatal).
bool startSpeaker(SpeakerKind kind, const std::string& file, bool allowHardware, std::string& error);
void stopSpeaker();   // ends a sounding tone, closes files
struct Tone {
    int64_t atMs;    // clock ms since the run began, when the tone started
    unsigned hz;
    unsigned ms;     // length
    bool silent;     // 18 Hz and below
};
const std::vector<Tone>& toneList();
}  // namespace plat::core
