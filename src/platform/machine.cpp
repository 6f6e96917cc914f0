// SPDX-License-Identifier: MIT
// The machine's life cycle: set-up from the options, the service step that
// every platform operation takes (signals, Ctrl-Break, drawing), the orderly
// shut-down on every way out.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/machine.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/pc/hooks.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/memory.h"
#include "platform/pc/speaker.h"
#include "platform/pc/video.h"
#include "platform/run_state.h"
#include "platform/records/records.h"
#include "platform/terminal/renderer.h"
#include "platform/dos/dos_internal.h"
#include "platform/records/record_file.h"

#include "platform/aspi/manager.h"
#include "platform/aspi/trace.h"
#include "platform/records/run_record.h"

namespace plat {
namespace core {
namespace {

// A record file as the ground floor writes one (the speaker's).
class RecordFileSink : public RecordSink {
public:
    explicit RecordFileSink(std::unique_ptr<RecordFile> f) : f_(std::move(f)) {}
    void write(std::string_view bytes) override { f_->write(bytes); }
    void writeAt(uint64_t offset, std::string_view bytes) override { f_->writeAt(offset, bytes); }
    bool seekable() const override { return f_->seekable(); }
    void close() override { f_->close(); }

private:
    std::unique_ptr<RecordFile> f_;
};

// What the ground floor (pc/, dos/) is handed: this machine's service step,
// records, renderer and standard error.
class MachineHooks : public Hooks {
public:
    void service() override { core::service(); }
    void flushRecords() override {
        core::flushRecords();
        aspi::flushTrace();
    }
    void snapshot(const char* reason) override { core::snapshot(reason); }
    void transcriptText(std::string_view codes) override { core::transcriptText(codes); }
    void transcriptEvent(const char* key) override { core::transcriptEvent(key); }
    bool onTerminal() override { return renderer() && renderer()->isTerminal(); }
    void drawScreen(bool force) override {
        if (renderer()) renderer()->service(force);
    }
    void waitInput(int timeoutMs) override {
        if (renderer()) renderer()->waitInput(timeoutMs);
    }
    void reportLine(const std::string& line) override { core::reportLine(line); }
    std::unique_ptr<RecordSink> openRecord(const std::string& path, const std::string& option,
                                           std::string& error) override {
        auto f = RecordFile::open(path, option, error);
        if (!f) return nullptr;
        return std::make_unique<RecordFileSink>(std::move(f));
    }
};
MachineHooks gMachineHooks;

class HeadlessRenderer : public Renderer {
public:
    void service(bool) override {}
    void waitInput(int) override {}
    bool isTerminal() const override { return false; }
    void finish() override {}
};

struct Machine {
    bool running = false;
    bool finishing = false;
    std::unique_ptr<Renderer> renderer;
    bool managerStarted = false;
    std::chrono::steady_clock::time_point lastService{};
};
Machine gMachine;

}  // namespace

Renderer* renderer() { return gMachine.renderer.get(); }

void service() {
    if (gMachine.finishing || !gMachine.running) return;
    checkPending();
    if (gMachine.renderer && gMachine.renderer->isTerminal()) {
        auto now = std::chrono::steady_clock::now();
        if (now - gMachine.lastService >= std::chrono::milliseconds(15)) {
            gMachine.lastService = now;
            gMachine.renderer->service(false);
            checkPending();
        }
    }
}

bool machineRunning() { return gMachine.running; }

bool startMachine(const BootConfig& config, std::string& error) {
    if (gMachine.running) finishMachine(false);
    setHooks(&gMachineHooks);
    gMachine = Machine{};
    resetRunState();
    setRecordEndLimits(false);
    forgetRecordsNotWhole();
    // First of all: a signal that comes while the terminal is being set up
    // is then held until the first service step, which ends the run in
    // order and restores the terminal.
    if (config.signals) installSignals();
    const Options& o = options();

    // A fresh machine: no device, far entry or open file of an earlier boot.
    dos::resetDosServices();
    resetMemory(o.heapBytes, o.heapGap);
    resetScreen();
    int64_t start = 12 * 3600000;
    if (!parseStartTime(o.startTime, start)) {
        error = "quenda: --start-time must be HH:MM:SS.hh, not \"" + o.startTime + "\"";
        return false;
    }
    resetClock(o.clock == ClockMode::Virtual, start);
    // Before the terminal is taken and anything is opened for writing.
    if (!checkRecordFiles(o, error)) return false;

    bool terminal =
        !config.headless && (o.screen == ScreenMode::Tty || (o.screen == ScreenMode::Auto && isatty(1)));
    if (terminal) {
        // A terminal that cannot show the screen is not used: a question
        // would wait there unseen.  --screen=none is the way to run without.
        if (!terminalCanBeDriven(error)) return false;
        Renderer* r = makeTerminalRenderer(error);
        if (!r) return false;
        gMachine.renderer.reset(r);
    }
    if (!gMachine.renderer) gMachine.renderer = std::make_unique<HeadlessRenderer>();
    holdLines(gMachine.renderer->isTerminal());

    std::vector<KeyEvent> script;
    if (o.yes) {
        // Unattended: neither standard input nor the terminal is read for keys.
        resetKeyboard(KeySource::Answers, {});
    } else if (o.haveKeys || !o.keys.empty()) {
        if (!parseKeyScript(o.keys, script, error)) {
            error = "quenda: " + error;
            finishMachine(false);
            return false;
        }
        resetKeyboard(KeySource::Script, std::move(script));
    } else if (!config.stdinKeys) {
        resetKeyboard(KeySource::Script, {});
    } else if (!isatty(0) || !gMachine.renderer->isTerminal()) {
        resetKeyboard(KeySource::Stream, {});
    } else {
        resetKeyboard(KeySource::Terminal, {});
    }

    if (!startSpeaker(o.speaker, o.speakerFile, config.allowHardware, error) ||
        !startRecords(o.snapshotsFile, o.transcriptFile, error) || !record::start(o.recordFile, error)) {
        finishMachine(false);
        return false;
    }
    gMachine.running = true;
    setServing(true);
    return true;
}

bool startManager(std::string& error) {
    if (!aspi::startManager(error)) return false;
    gMachine.managerStarted = true;
    return true;
}

void finishMachine(bool printScreen) {
    gMachine.finishing = true;
    setServing(false);
    // A signal's end is quick: the records' readers get 0.4 s, standard
    // output and error what is left of 0.7 s.
    const bool haste = signalled();
    setRecordEndLimits(haste);
    if (haste) setOutputEnd(std::chrono::steady_clock::now() + std::chrono::milliseconds(700));
    stopSpeaker();
    if (gMachine.running) snapshot("end");
    stopRecords();
    if (gMachine.managerStarted) aspi::stopManager();
    gMachine.managerStarted = false;
    setSharedAccessHooks(nullptr, nullptr);
    if (gMachine.renderer) gMachine.renderer->finish();
    holdLines(false);
    if (printScreen) {
        auto lines = screenLines();
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        std::string text;
        for (auto& l : lines) text += l + "\n";
        // Standard output may be a pipe nobody reads: a second at most.
        std::fflush(stdout);
        writeWithin(1, text, outputDeadline());
    }
    printHeldLines();
    // What the host said where the screen could only give a DOS error.
    for (auto& l : dos::takeHostErrors()) reportLine(l);
    gMachine.renderer.reset();
    gMachine.running = false;
}

}  // namespace core
}  // namespace plat
