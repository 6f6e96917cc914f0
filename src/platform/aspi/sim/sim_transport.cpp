// SPDX-License-Identifier: MIT
// The simulated bus as a transport of the ASPI manager.
//
// Under the real clock a service thread hands over each answer at its due
// time.  It sleeps on a timer (timerfd) that is set to the earliest due time;
// a new request sets the timer only when its answer falls due earlier than
// that, and never has to wake the thread to do so: the thread wakes once per
// answer (or batch of answers due together), not once per request as well.
#include "platform/aspi/sim/sim_transport.h"

#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "platform/aspi/sim/sim_drive.h"
#include "platform/pc/clock.h"

namespace plat::aspi::sim {
namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

struct Pending {
    uint8_t adapter = 0, target = 0;
    ScsiCompletion completion;
    CompletionFn done;
    bool hung = false;  // waits for a withdraw
    int64_t due = 0;
};

// Everything the service thread and the scheduled callbacks share; they hold
// it by a weak or shared reference so that nothing outlives it.
struct Bus {
    ~Bus() {
        if (timer >= 0) ::close(timer);
    }
    std::mutex m;
    int timer = -1;  // the service thread's alarm (real clock only)
    bool stopped = false;
    bool isVirtual = false;
    int adapters = 0;
    std::map<std::pair<int, int>, std::unique_ptr<SimDrive>> drives;  // (adapter, target)
    std::map<uint64_t, Pending> pending;                              // by request number
    uint64_t next = 1;
    // The due time the timer is set to (INT64_MAX: none; INT64_MIN: the
    // service thread is awake and looks at every answer before it sleeps).
    int64_t wakeAt = INT64_MAX;
};

// Sets the service thread's timer to due (clock::nowMs() time); INT64_MAX
// stops it.  Called with the bus locked.
void setTimer(Bus& bus, int64_t due) {
    bus.wakeAt = due;
    itimerspec when{};
    if (due != INT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t at = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec +
                           std::max<int64_t>(0, due - clock::nowMs()) * 1000000 + 1;  // 0 would stop it
        when.it_value = timespec{time_t(at / 1000000000), long(at % 1000000000)};
    }
    ::timerfd_settime(bus.timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Hands over the answer of request id, if it is still pending.
void deliver(const std::shared_ptr<Bus>& bus, uint64_t id) {
    Pending p;
    {
        std::lock_guard<std::mutex> g(bus->m);
        if (bus->stopped) return;
        auto it = bus->pending.find(id);
        if (it == bus->pending.end()) return;  // withdrawn
        p = std::move(it->second);
        bus->pending.erase(it);
    }
    p.done(std::move(p.completion));
}

class SimTransport : public Transport {
public:
    SimTransport(int adapters, std::vector<DriveDescription> descriptions) : bus_(std::make_shared<Bus>()) {
        bus_->adapters = adapters;
        bus_->isVirtual = clock::isVirtual();
        for (auto& s : descriptions) {
            auto key = std::make_pair(s.adapter, s.id);
            bus_->drives[key] = std::make_unique<SimDrive>(std::move(s));
        }
        if (!bus_->isVirtual) {
            bus_->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
            if (bus_->timer < 0) throw std::runtime_error("quenda: the simulated bus cannot make its timer");
            worker_ = std::thread([bus = bus_] { serve(bus); });
        }
    }
    ~SimTransport() override { shutdown(); }

    int adapterCount() override { return bus_->adapters; }

    AdapterInfo adapterInfo(int adapter) override {
        AdapterInfo info;
        info.scsiId = 7;
        info.managerId = kManagerId;
        info.adapterId = kAdapterIdPrefix + std::to_string(adapter + 1);
        return info;
    }

    void submit(ScsiRequest request, CompletionFn done) override {
        const int64_t now = clock::nowMs();
        SimDrive::Outcome out;
        {
            std::lock_guard<std::mutex> g(bus_->m);
            if (bus_->stopped) return;
            if (request.adapter >= bus_->adapters) {
                out.completion.aspiStatus = kInvalidAdapter;
                out.latencyMs = 0;
            } else if (auto it = bus_->drives.find({request.adapter, request.target}); it != bus_->drives.end()) {
                out = it->second->execute(request, now);
            } else {
                out.completion.aspiStatus = kError;
                out.completion.hostStatus = kHostSelectionTimeout;
                out.latencyMs = kSelectionTimeoutMs;
            }
        }
        queue(request.adapter, request.target, std::move(out), std::move(done), now);
    }

    void resetDevice(uint8_t adapter, uint8_t target, CompletionFn done) override {
        const int64_t now = clock::nowMs();
        SimDrive::Outcome out;
        std::vector<Pending> aborted;
        {
            std::lock_guard<std::mutex> g(bus_->m);
            if (bus_->stopped) return;
            if (adapter >= bus_->adapters) {
                out.completion.aspiStatus = kInvalidAdapter;
            } else if (auto it = bus_->drives.find({adapter, target}); it != bus_->drives.end()) {
                out = it->second->reset(now);
            } else {
                out.completion.aspiStatus = kError;
                out.completion.hostStatus = kHostSelectionTimeout;
                out.latencyMs = kSelectionTimeoutMs;
            }
            // A reset that reaches the drive ends what it was doing.
            if (out.completion.aspiStatus == kDone) {
                for (auto it = bus_->pending.begin(); it != bus_->pending.end();) {
                    if (it->second.adapter == adapter && it->second.target == target) {
                        aborted.push_back(std::move(it->second));
                        it = bus_->pending.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        for (auto& p : aborted) {
            ScsiCompletion c;
            c.aspiStatus = kAborted;
            p.done(std::move(c));
        }
        queue(adapter, target, std::move(out), std::move(done), now);
    }

    bool withdraw(uint8_t adapter, uint8_t target) override {
        std::lock_guard<std::mutex> g(bus_->m);
        for (auto it = bus_->pending.begin(); it != bus_->pending.end();) {
            if (it->second.adapter == adapter && it->second.target == target)
                it = bus_->pending.erase(it);
            else
                ++it;
        }
        return true;
    }

    // Every simulated drive is presented: the simulated bus is where drives
    // of any kind are rehearsed on purpose.
    std::vector<FoundDevice> foundDevices() override {
        std::vector<FoundDevice> found;
        std::lock_guard<std::mutex> g(bus_->m);
        for (const auto& [key, drive] : bus_->drives) {  // (adapter, ID) order
            FoundDevice d;
            d.adapter = key.first;
            d.target = key.second;
            d.where = std::string(kAdapterIdPrefix) + std::to_string(key.first + 1) + " ID " +
                      std::to_string(key.second);
            d.vendor = trimmed(drive->desc().vendor);
            d.product = trimmed(drive->desc().product);
            d.revision = trimmed(drive->revision());
            d.serial = drive->desc().serial;
            found.push_back(std::move(d));
        }
        return found;
    }

    std::string knownSerial(int adapter, int target) override {
        std::lock_guard<std::mutex> g(bus_->m);
        auto it = bus_->drives.find({adapter, target});
        return it == bus_->drives.end() ? std::string() : it->second->desc().serial;
    }

    std::string nothingFoundHint() override {
        std::lock_guard<std::mutex> g(bus_->m);
        if (!bus_->drives.empty()) return {};
        return "quenda: the simulated bus has no drive; describe one with --drive=ID:MODEL "
               "(man quenda)";
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> g(bus_->m);
            bus_->stopped = true;
            bus_->pending.clear();
            if (bus_->timer >= 0) setTimer(*bus_, 0);  // wakes the thread, which sees the stop
        }
        if (worker_.joinable()) worker_.join();
    }

private:
    void queue(uint8_t adapter, uint8_t target, SimDrive::Outcome out, CompletionFn done, int64_t now) {
        uint64_t id;
        int64_t due = now + out.latencyMs;
        {
            std::lock_guard<std::mutex> g(bus_->m);
            if (bus_->stopped) return;
            id = bus_->next++;
            Pending p;
            p.adapter = adapter;
            p.target = target;
            p.completion = std::move(out.completion);
            p.done = std::move(done);
            p.hung = out.kind == SimDrive::Kind::Hang;
            p.due = due;
            bus_->pending.emplace(id, std::move(p));
            if (out.kind == SimDrive::Kind::Hang) return;
        }
        if (bus_->isVirtual) {
            std::weak_ptr<Bus> weak = bus_;
            clock::scheduleAt(due, [weak, id] {
                if (auto bus = weak.lock()) deliver(bus, id);
            });
            return;
        }
        std::lock_guard<std::mutex> g(bus_->m);
        if (!bus_->stopped && due < bus_->wakeAt) setTimer(*bus_, due);
    }

    // The real-clock service thread: hands over each answer at its time.
    static void serve(const std::shared_ptr<Bus>& bus) {
        // Signals go to the program's thread, whose waits they end.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            uint64_t expirations = 0;
            if (::read(bus->timer, &expirations, sizeof expirations) < 0 && errno != EINTR) return;
            for (;;) {
                uint64_t id = 0;
                {
                    std::lock_guard<std::mutex> g(bus->m);
                    if (bus->stopped) return;
                    int64_t due = 0;
                    for (const auto& [k, p] : bus->pending) {
                        if (p.hung) continue;
                        if (id == 0 || p.due < due) {
                            id = k;
                            due = p.due;
                        }
                    }
                    if (id == 0) {
                        // Nothing left: the timer fired and is off (a one-shot
                        // one), so it needs no call to stop it.  One that a
                        // withdrawn request set wakes the thread once for
                        // nothing.
                        bus->wakeAt = INT64_MAX;
                        break;
                    }
                    if (due > clock::nowMs()) {
                        setTimer(*bus, due);
                        break;
                    }
                    bus->wakeAt = INT64_MIN;  // awake: it looks again after this answer
                }
                deliver(bus, id);
            }
        }
    }

    std::shared_ptr<Bus> bus_;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<Transport> makeSimTransport(int adapters, const std::vector<std::string>& drives,
                                            std::string& error) {
    std::vector<DriveDescription> descriptions;
    if (!checkBus(adapters, drives, descriptions, error)) return nullptr;
    return std::make_unique<SimTransport>(adapters, std::move(descriptions));
}

}  // namespace plat::aspi::sim
