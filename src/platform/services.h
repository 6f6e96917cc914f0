// SPDX-License-Identifier: MIT
// The machine the program runs on, as the program sees it: conventional
// memory and the heap, the text console, keyboard, speaker, clock, disk,
// DOS files and function calls, the far call into a resident driver, and the
// process (command line and exit).
//
// Program code (src/driver, src/console, src/scsi, src/discovery, src/image,
// src/transfer, src/timing) includes this header and nothing else of the
// platform.  Everything behind it lives in src/platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// ---------------------------------------------------------------------------
// Conventional memory: a real-mode address space of its own (1 MiB), addressed
// by segment:offset.  linear = segment * 16 + offset.
struct FarPtr {
    uint16_t offset = 0;
    uint16_t segment = 0;
};
inline uint32_t linearOf(FarPtr p) { return uint32_t(p.segment) * 16u + p.offset; }
inline bool operator==(FarPtr a, FarPtr b) { return a.offset == b.offset && a.segment == b.segment; }

// Plain access to len bytes at p.  The range must lie inside conventional
// memory; anything else is a run-time error (204, invalid pointer operation).
uint8_t* memBytes(FarPtr p, uint32_t len);
uint8_t peekByte(FarPtr p);
void pokeByte(FarPtr p, uint8_t v);
// Bytes that a background completer writes (request block status bytes):
// every read goes to memory with acquire ordering, every write with release.
uint8_t peekShared(FarPtr p);
void pokeShared(FarPtr p, uint8_t v);

// The heap: blocks placed back to back at ascending addresses.  A request the
// heap cannot meet is run-time error 203 (heap overflow).
FarPtr heapAlloc(uint32_t size);
void heapRelease(FarPtr p, uint32_t size);
uint32_t heapFreeTotal();

// ---------------------------------------------------------------------------
// Text console: 80 x 25 cells.  Every write is followed by the I/O check: a
// failed write ends the program with a run-time error (exit code = number).
void setDirectVideo(bool on);
// With 1 <= x1 <= x2 <= 80 and 1 <= y1 <= y2 <= 25 the window becomes that
// rectangle and the cursor goes to its top-left cell; any other rectangle is
// ignored (window and cursor stay as they are).
void setWindow(int x1, int y1, int x2, int y2);
void setTextColor(int colour);           // 0-15, +128 blinks
void setTextBackground(int colour);      // 0-7
void clearWindow();                      // blanks in the current attribute, cursor top-left
void writeText(std::string_view codes);  // character codes 0-255, each one cell
void writeChar(uint8_t code);
void writeInt(int64_t value, int width = 0);  // right-aligned in width; width 0: none
void endLine();                               // column 1 of the next row (scrolls at the bottom)
int cursorColumn();                           // 1-based, relative to the window
int cursorRow();
// Reads one line: echoed, Backspace edits, Enter ends; at most maxLength
// characters are kept, the rest of the line is dropped.  Esc is ignored,
// unless escaped is given: then Esc ends the line as well, its echo is
// taken back, the line comes back empty and *escaped is true.
std::string readLine(int maxLength, bool* escaped = nullptr);

// Keyboard: BIOS-style.  An extended key reads as 0, then its scan code.
bool keyPressed();
uint8_t readKey();

// Speaker and delay.
void toneOn(unsigned hz);  // 18 Hz and below: silent
void toneOff();
void delayMs(unsigned ms);

// Clock: time of day, in ticks of about 55 ms on a real PC.
struct TimeOfDay {
    uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
};
TimeOfDay timeOfDay();
// Gives the processor back while the program waits in a clock loop
// (the multiplex "release time slice" call): until the clock shows its next
// hundredth.  No effect on the virtual clock.
void releaseTimeSlice();
// The same for a loop that waits for the time of day to reach hundredth
// (hundredths since midnight, as the program forms them; at or beyond
// 8,640,000: midnight): gives the processor back until the clock shows it,
// for at most a second, less when a signal or a key comes.  The loop goes on
// reading the clock and decides by itself when its wait has ended.
void releaseTimeSliceUntil(int32_t hundredth);
// The same for a loop that polls posted requests until they complete or
// until its bound, hundredth (as releaseTimeSliceUntil takes it): gives the
// processor back until a request completes or the clock shows hundredth,
// and then on until the clock shows its next hundredth, where a loop that
// gave it back one hundredth at a time would have looked; never less than
// releaseTimeSlice gives.  Less when a signal comes.
void releaseTimeSliceUntilCompletion(int32_t hundredth);

// Disk size and free bytes of the current drive; -1 if unknown.
int64_t diskSize();
int64_t diskFree();

// ---------------------------------------------------------------------------
// DOS function call (INT 21h).  Carry (flags bit 0) set on return = failure,
// with the DOS error code in ax.  Supported: 3Dh open, 3Eh close,
// 4402h IOCTL receive control data from a character device.
struct Registers {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0, flags = 0;
};
constexpr uint16_t kCarryFlag = 1;
void msDos(Registers& r);

// A far call into resident code at entry with one far pointer argument,
// pushed before the call and removed by the caller afterwards.
void callFar(FarPtr entry, FarPtr argument);

// ---------------------------------------------------------------------------
// DOS files, the run time's untyped files.  With I/O checking on (the
// default) a failure ends the program with a run-time error; with it off the
// failure is kept for ioResult().
struct DosFile {
    int handle = -1;  // platform's own
    uint16_t recordSize = 128;
    std::string name;  // as bound
};
void setIoChecking(bool on);
int ioResult();  // the pending result, cleared when read; 0 = success
void assignFile(DosFile& f, std::string_view name);
void resetFile(DosFile& f, uint16_t recordSize);    // open existing, default access (read and write)
void rewriteFile(DosFile& f, uint16_t recordSize);  // create, truncating
// Without recordsRead, reading fewer than count records is run-time error
// 100 (disk read error); with it, the end of the file is no error.
void blockRead(DosFile& f, FarPtr buffer, uint16_t count, uint16_t* recordsRead);
// The size of an open file in whole records; 0 after a failure.
int64_t fileSize(DosFile& f);
void closeFile(DosFile& f);

struct SearchRec {
    uint8_t attr = 0;
    uint32_t time = 0;
    uint32_t size = 0;
    std::string name;
};
// DOS attribute bits.
constexpr uint8_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrVolume = 0x08,
                  kAttrDirectory = 0x10, kAttrArchive = 0x20;
void findFirst(std::string_view path, uint8_t attrMask, SearchRec& rec);
void setFileAttr(DosFile& f, uint16_t attr);
int dosError();  // of the last findFirst / setFileAttr: 0 or the DOS error

// ---------------------------------------------------------------------------
// The run record and the summary at the end.  The program tells the platform
// what only it decides; the platform keeps the record (--record), writes the
// summary to standard error once the screen is gone, and sets the exit code
// of --exit-status=results.  Nothing here touches the screen.
//
// The settings the program runs with, once they are known: its host adapter
// as the command line numbers it (-a1 is 1) and the image file name as given.
void noteRunSettings(int adapter, std::string_view imageFile);
// A program argument that the command line does not know and passes over;
// each word is named once, on standard error at the end and in the run line.
void notePassedOver(std::string_view word);
// A cycle of the firmware changer begins (1, 2, ...); what follows belongs to it.
void noteCycle(int cycle);
// A drive the cycle's scan found, with its identity as the screen shows it.
// A drive found that gets no result before the run ends is recorded as
// unfinished.
void noteDriveFound(int id, std::string_view identity);
// The cycle's scan has ended (with or without drives found): a run that ends
// before this is not told as one that found no drive.
void noteScanEnded();
// On what the program based a drive's result; the platform puts the reason
// into words from what the drive went through in the cycle.
enum class ResultBasis {
    IdentityChanged,  // Good: the identity after differs from the one before
    ExtraChanged,     // Good: with long inquiry, the extra inquiry bytes differ
    IdentitySame,     // Changeless
    NoAnswerAfter,    // Fail: the drive did not answer the scan after the reset
    NotFoundBefore,   // Fail: only the scan after the reset found it
    MarkedFailed,     // Fail: it failed a command in the cycle and did not answer again
    NotInScan,        // left out: the cycle's scan did not find it
    TapeStatusLines,  // tape mode: Good when every status line was good, else Fail
};
// A drive's result in the current cycle, where the program decides it.
struct DriveResult {
    int id = 0;
    std::string_view before;  // identity as shown before (empty: none)
    bool haveAfter = false;   // an identity was asked for after reprogramming
    std::string_view after;   // empty: the drive did not answer
    std::string_view result;  // "Good", "Changeless", "Fail" or "left out"
    ResultBasis basis = ResultBasis::IdentitySame;
};
// The work the cycles do, once the settings are known: the reprogramming
// tape (tape mode), the download and reprogramming (SCSI mode), or both.
void noteRunModes(bool tapeMode, bool scsiMode);
void noteDriveResult(const DriveResult& result);
// The user declined at the confirmation: the run ends before anything but
// the scan reached a drive (the record's end says "declined").
void noteDeclined();

// ---------------------------------------------------------------------------
// Process.
int paramCount();
std::string paramStr(int index);  // 1-based
// The run time's text-to-integer conversion: leading blanks skipped, optional
// sign, decimal digits or "$" and hexadecimal digits.  errorPos 0 = valid,
// else the 1-based position of the offending character; value 0 on error.
void textToInt(std::string_view text, int32_t& value, int& errorPos);
char upCase(char c);  // a-z only
[[noreturn]] void exitProgram(int code);

}  // namespace plat
