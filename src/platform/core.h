// Inside the platform: every piece's header, for the platform's own files.
// Each piece is declared beside its sources (pc/clock.h for pc/clock.cpp,
// records/records.h for records/, ...); program code never includes any of
// them, it sees only services.h.
#pragma once

#include "platform/dos/devices.h"
#include "platform/machine.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/cp437.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/memory.h"
#include "platform/pc/speaker.h"
#include "platform/pc/video.h"
#include "platform/records/records.h"
#include "platform/services.h"
#include "platform/terminal/renderer.h"
