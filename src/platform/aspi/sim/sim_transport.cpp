// The simulated bus as a transport of the ASPI manager.
#include "platform/aspi/sim/sim_transport.h"

#include <condition_variable>
#include <map>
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
    bool hung = false;     // waits for a withdraw
    int64_t due = 0;
};

// Everything the service thread and the scheduled callbacks share; they hold
// it by a weak or shared reference so that nothing outlives it.
struct Bus {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    bool isVirtual = false;
    int adapters = 0;
    std::map<std::pair<int, int>, std::unique_ptr<SimDrive>> drives;  // (adapter, target)
    std::map<uint64_t, Pending> pending;                                // by request number
    uint64_t next = 1;
};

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
        if (!bus_->isVirtual) worker_ = std::thread([bus = bus_] { serve(bus); });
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
            found.push_back(std::move(d));
        }
        return found;
    }

    std::string nothingFoundHint() override {
        std::lock_guard<std::mutex> g(bus_->m);
        if (!bus_->drives.empty()) return {};
        return "quenda: the simulated bus has no drive; describe one with --drive=ID:MODEL "
               "(docs/simulated-bus.md)";
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> g(bus_->m);
            bus_->stopped = true;
            bus_->pending.clear();
        }
        bus_->cv.notify_all();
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
        } else {
            bus_->cv.notify_all();
        }
    }

    // The real-clock service thread: hands over each answer at its time.
    static void serve(std::shared_ptr<Bus> bus) {
        std::unique_lock<std::mutex> lock(bus->m);
        while (!bus->stopped) {
            uint64_t id = 0;
            int64_t due = 0;
            for (const auto& [k, p] : bus->pending) {
                if (p.hung) continue;
                if (id == 0 || p.due < due) {
                    id = k;
                    due = p.due;
                }
            }
            if (id == 0) {
                bus->cv.wait(lock);
                continue;
            }
            const int64_t now = clock::nowMs();
            if (due > now) {
                bus->cv.wait_for(lock, std::chrono::milliseconds(due - now));
                continue;
            }
            lock.unlock();
            deliver(bus, id);
            lock.lock();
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
