// SPDX-License-Identifier: MIT
// The device side: a whole run of the program under the virtual clock, on a
// bus whose every answer is drawn from the fuzzer's bytes: any ASPI status,
// host and target status, any sense bytes, any INQUIRY bytes and length,
// completion at once, late or never.  The run goes through the scan,
// runCommand, the transfers, the broadcasts and the report.
//
// Checks: no crash, no sanitizer report, the run ends by itself (exit code 0,
// or 255 where the keys run out on purpose) within a bound of clock time, and
// every cell of the screen holds what the program wrote.
//
// Input: four bytes of settings (mode, families, options, keys), then one
// answer per request (see answer()).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "state/state.h"
#include "fuzz_support.h"
#include "support/machine_options.h"
#include "platform/aspi/manager.h"
#include "platform/aspi/transport.h"
#include "platform/machine.h"
#include "platform/options.h"
#include "platform/pc/clock.h"

namespace {

using namespace plat::aspi;
using fuzzing::fail;

std::filesystem::path gDir;

// The longest clock time a run may take: two cycles of the longest waits
// (three broadcasts at their bound, 61 polls of seven drives) and more.
constexpr int64_t kRunBoundMs = 4LL * 3600 * 1000;

struct Bus {
    std::mutex m;
    fuzzing::Input* in = nullptr;
    bool stopped = false;
    uint64_t next = 1;
    struct Pending {
        uint8_t adapter, target;
        CompletionFn done;
    };
    std::map<uint64_t, Pending> pending;
};

// A plausible INQUIRY reply of a tape drive, for the answers that take the
// easy road.
std::vector<uint8_t> goodInquiry(uint8_t target, uint32_t length, int family) {
    std::vector<uint8_t> d(40, ' ');
    d[0] = 0x01;
    d[1] = 0x80;
    d[2] = 0x02;
    d[3] = 0x02;
    d[4] = 35;
    d[5] = d[6] = d[7] = 0;
    const std::string vendor = "KESTREL ", product = "KMT-" + std::to_string(2000 * family) + "        ";
    std::copy(vendor.begin(), vendor.end(), d.begin() + 8);
    std::copy(product.begin(), product.begin() + 16, d.begin() + 16);
    const std::string rev = "01" + std::to_string(10 + target);
    std::copy(rev.begin(), rev.end(), d.begin() + 32);
    if (d.size() > length) d.resize(length);
    return d;
}

class FuzzTransport : public Transport {
public:
    FuzzTransport(fuzzing::Input& in, int adapters, int family)
        : bus_(std::make_shared<Bus>()), adapters_(adapters), family_(family) {
        bus_->in = &in;
    }
    ~FuzzTransport() override { shutdown(); }

    int adapterCount() override { return adapters_; }
    AdapterInfo adapterInfo(int adapter) override {
        AdapterInfo a;
        a.managerId = "FUZZ MANAGER";
        a.adapterId = "FUZZ BUS " + std::to_string(adapter + 1);
        return a;
    }

    void submit(ScsiRequest r, CompletionFn done) override { answer(r.adapter, r.target, &r, std::move(done)); }
    void resetDevice(uint8_t adapter, uint8_t target, CompletionFn done) override {
        answer(adapter, target, nullptr, std::move(done));
    }
    bool withdraw(uint8_t adapter, uint8_t target) override {
        std::lock_guard<std::mutex> g(bus_->m);
        for (auto it = bus_->pending.begin(); it != bus_->pending.end();)
            it = it->second.adapter == adapter && it->second.target == target ? bus_->pending.erase(it) : ++it;
        return true;
    }
    void shutdown() override {
        std::lock_guard<std::mutex> g(bus_->m);
        bus_->stopped = true;
        bus_->pending.clear();
    }

private:
    // One answer: a byte of kind, then what the kind needs.
    //   kind % 4 == 0: good, after (kind / 4) ms; INQUIRY gets a drive's data
    //   kind % 4 == 1: from the bytes: ASPI status, host status, target
    //                  status, sense length and bytes, data length and bytes;
    //                  after (kind / 4) * 10 ms
    //   kind % 4 == 2: good, but late: after (next byte) * 100 ms
    //   kind % 4 == 3: never (until withdrawn or reset)
    // Once the bytes run out every device answers with a selection time-out.
    void answer(uint8_t adapter, uint8_t target, const ScsiRequest* r, CompletionFn done) {
        ScsiCompletion c;
        int64_t delay = 0;
        bool never = false;
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> g(bus_->m);
            if (bus_->stopped) return;
            fuzzing::Input& in = *bus_->in;
            if (in.exhausted()) {
                c.aspiStatus = kError;
                c.hostStatus = kHostSelectionTimeout;
                delay = 250;
            } else {
                const uint8_t kind = in.byte();
                switch (kind % 4) {
                case 0:
                case 2:
                    delay = kind % 4 == 0 ? kind / 4 : int64_t(in.byte()) * 100;
                    if (r && r->direction == Direction::In && !r->cdb.empty() && r->cdb[0] == 0x12)
                        c.dataIn = goodInquiry(target, r->dataLength, family_);
                    break;
                case 1: {
                    delay = int64_t(kind / 4) * 10;
                    c.aspiStatus = in.byte();
                    c.hostStatus = in.byte();
                    c.targetStatus = in.byte();
                    const uint8_t senseMax = r ? r->senseLength : 0;
                    c.sense = in.bytes(senseMax ? in.byte() % (senseMax + 1u) : 0);
                    if (r && r->direction == Direction::In) {
                        const uint32_t n = in.byte();
                        c.dataIn = in.bytes(r->dataLength ? n % (r->dataLength + 1) : 0);
                    }
                    break;
                }
                default: never = true; break;
                }
            }
            id = bus_->next++;
            bus_->pending[id] = Bus::Pending{adapter, target, std::move(done)};
            if (never) return;
        }
        // Outside the lock: an answer already due is handed over at once.
        std::weak_ptr<Bus> weak = bus_;
        plat::clock::scheduleAt(plat::clock::nowMs() + delay, [weak, id, c] {
            auto bus = weak.lock();
            if (!bus) return;
            CompletionFn fn;
            {
                std::lock_guard<std::mutex> g(bus->m);
                auto it = bus->pending.find(id);
                if (bus->stopped || it == bus->pending.end()) return;
                fn = std::move(it->second.done);
                bus->pending.erase(it);
            }
            fn(c);
        });
    }

    std::shared_ptr<Bus> bus_;
    int adapters_;
    int family_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gDir = fuzzing::enterWorkDir("device");
    // The image: 20 chunks of 31,658 bytes (the longest any family reads).
    std::string image(20 * 31658, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = char(i * 131 + 7);
    fuzzing::writeFile(gDir / "fw.img", image);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::Input in(data, size);
    const uint8_t a = in.byte(), b = in.byte(), c = in.byte(), d = in.byte();

    std::vector<std::string> args;
    static const char* const kModes[][2] = {{"-s", nullptr}, {"-t", nullptr}, {"-ta", nullptr}, {"-t", "-s"}};
    for (const char* m : kModes[a % 4])
        if (m) args.emplace_back(m);
    const int family = 1 + (a / 4) % 3;
    args.push_back("-e" + std::to_string(family));
    args.push_back("-d" + std::to_string(2 * (1 + (b % 3))));
    if (b & 0x10) args.emplace_back("-li");
    if (b & 0x20) args.emplace_back("-dr");
    if (b & 0x40) args.push_back("-id" + std::to_string(c % 8));
    if (b & 0x80) args.emplace_back("-a2");  // the second adapter, present or not
    args.emplace_back("-ffw.img");
    // The keys: one cycle and quit; two cycles; or a second cycle whose keys
    // run out on purpose.
    static const char* const kKeys[] = {"\\r99", "\\r9099", "\\r90"};
    const int keys = d % 3;

    support::MachineOptions()
        .keys(kKeys[keys])
        .transcript((gDir / "transcript.jsonl").string())
        .programArgs(args)
        .boot();
    std::string error;
    if (!startManagerWith(std::make_unique<FuzzTransport>(in, 1 + (c / 8) % 2, family), error))
        fail("the manager did not start: " + error);
    resetProgramState();
    const int code = plat::testing::runProgram([] { quendaMain(); });
    const int64_t tookMs = plat::clock::nowMs();
    stopManager();
    plat::testing::shutdownMachine();

    if (code != 0 && !(code == 255 && keys == 2)) fail("the run ended with exit code " + std::to_string(code));
    if (tookMs > kRunBoundMs) fail("the run took " + std::to_string(tookMs) + " ms of clock time");
    const std::string diff = fuzzing::replayTranscript(gDir / "transcript.jsonl");
    if (!diff.empty()) fail(diff);
    return 0;
}
