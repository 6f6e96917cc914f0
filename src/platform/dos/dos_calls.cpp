// SPDX-License-Identifier: MIT
// DOS function calls (INT 21h) for character devices, and far calls into
// resident code.
//
// Devices are opened by name with function 3Dh, read with IOCTL 4402h and
// closed with 3Eh.  Handles 0-4 are the standard handles of a DOS process and
// are never given out; device handles are 5-19, as in a process's own handle
// table of 20 entries.
//
// Far entries are looked up by their exact segment:offset.  Registration and
// lookup take a lock; the call itself runs outside it, so resident code may
// register entries or make far calls of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dos/dos_internal.h"
#include "platform/dos/devices.h"
#include "platform/pc/hooks.h"
#include "platform/services.h"

namespace plat {
namespace {

constexpr int kFirstHandle = 5;
constexpr int kHandleCount = 20;
// DOS names (with a path) are at most 128 bytes with their terminator.
constexpr int kMaxDeviceNameBytes = 128;

struct DeviceTable {
    std::mutex lock;
    std::vector<std::shared_ptr<const CharDevice>> devices;
    std::array<std::shared_ptr<const CharDevice>, kHandleCount> handles{};
};
DeviceTable& deviceTable() {
    static DeviceTable table;
    return table;
}

using FarFn = std::function<void(FarPtr)>;
struct FarTable {
    std::shared_mutex lock;
    std::unordered_map<uint32_t, std::shared_ptr<const FarFn>> entries;
};
FarTable& farTable() {
    static FarTable table;
    return table;
}
uint32_t farKey(FarPtr p) { return uint32_t(p.segment) << 16 | p.offset; }

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    return true;
}

void succeed(Registers& r, uint16_t ax) {
    r.ax = ax;
    r.flags = uint16_t(r.flags & ~kCarryFlag);
}
void fail(Registers& r, int error) {
    r.ax = uint16_t(error);
    r.flags = uint16_t(r.flags | kCarryFlag);
}

// 3Dh: open.  AL = access mode (bits 0-2: 0 read, 1 write, 2 both; the
// sharing and inheritance bits are accepted and ignored), DS:DX = name.
void openHandle(Registers& r) {
    if ((r.ax & 0x07) > 2) return fail(r, dos::kErrInvalidAccess);
    std::string name;
    FarPtr p{r.dx, r.ds};
    for (;;) {
        const uint8_t c = peekByte(p);
        if (c == 0) break;
        if (name.size() + 1 >= size_t(kMaxDeviceNameBytes)) return fail(r, dos::kErrPathNotFound);
        name.push_back(char(c));
        p.offset = uint16_t(p.offset + 1);
        if (p.offset == 0) p.segment = uint16_t(p.segment + 0x1000);  // next 64 KiB
    }
    std::shared_ptr<const CharDevice> dev;
    {
        DeviceTable& t = deviceTable();
        std::lock_guard<std::mutex> g(t.lock);
        for (const auto& d : t.devices)
            if (sameNameIgnoringCase(d->name, name)) dev = d;
    }
    // Plain files are not opened through this call.
    if (!dev) return fail(r, dos::kErrFileNotFound);
    if (dev->open && !dev->open()) return fail(r, dos::kErrAccessDenied);
    DeviceTable& t = deviceTable();
    std::lock_guard<std::mutex> g(t.lock);
    for (int h = kFirstHandle; h < kHandleCount; ++h) {
        if (!t.handles[size_t(h)]) {
            t.handles[size_t(h)] = dev;
            return succeed(r, uint16_t(h));
        }
    }
    return fail(r, dos::kErrTooManyOpen);
}

std::shared_ptr<const CharDevice> deviceOf(uint16_t handle) {
    if (handle < kFirstHandle || handle >= kHandleCount) return nullptr;
    DeviceTable& t = deviceTable();
    std::lock_guard<std::mutex> g(t.lock);
    return t.handles[handle];
}

// 3Eh: close.  BX = handle.
void closeHandle(Registers& r) {
    std::shared_ptr<const CharDevice> dev;
    {
        DeviceTable& t = deviceTable();
        std::lock_guard<std::mutex> g(t.lock);
        if (r.bx >= kFirstHandle && r.bx < kHandleCount) dev = std::exchange(t.handles[r.bx], nullptr);
    }
    if (!dev) return fail(r, dos::kErrInvalidHandle);
    // The handle is gone even when the device reports a failure, as in DOS.
    if (dev->close && !dev->close()) return fail(r, dos::kErrAccessDenied);
    succeed(r, r.ax);
}

// 4402h: IOCTL, receive control data from a character device.
// BX = handle, CX = count, DS:DX = destination.
void ioctlReceive(Registers& r) {
    const auto dev = deviceOf(r.bx);
    if (!dev) return fail(r, dos::kErrInvalidHandle);
    if (!dev->ioctlRead) return fail(r, dos::kErrInvalidFunction);  // device takes no IOCTL
    uint8_t* dest = memBytes(FarPtr{r.dx, r.ds}, r.cx);
    if (!dev->ioctlRead(dest, r.cx)) return fail(r, dos::kErrAccessDenied);
    succeed(r, r.cx);
}

}  // namespace

void msDos(Registers& r) {
    const uint8_t ah = uint8_t(r.ax >> 8);
    switch (ah) {
    case 0x3D: return openHandle(r);
    case 0x3E: return closeHandle(r);
    case 0x44:
        if ((r.ax & 0xFF) == 0x02) return ioctlReceive(r);
        return fail(r, dos::kErrInvalidFunction);
    default: return fail(r, dos::kErrInvalidFunction);
    }
}

void registerCharDevice(CharDevice dev) {
    auto d = std::make_shared<const CharDevice>(std::move(dev));
    DeviceTable& t = deviceTable();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& old : t.devices) {
        if (sameNameIgnoringCase(old->name, d->name)) {
            old = std::move(d);  // a handle already open keeps the device it opened
            return;
        }
    }
    t.devices.push_back(std::move(d));
}

FarPtr registerFarEntry(std::function<void(FarPtr argument)> fn, FarPtr at) {
    auto f = std::make_shared<const FarFn>(std::move(fn));
    FarTable& t = farTable();
    std::unique_lock<std::shared_mutex> g(t.lock);
    t.entries[farKey(at)] = std::move(f);
    return at;
}

namespace {
std::function<void(FarPtr, FarPtr)> gFarCallWatcher;
}  // namespace

void watchFarCalls(std::function<void(FarPtr entry, FarPtr argument)> watcher) {
    gFarCallWatcher = std::move(watcher);
}

void callFar(FarPtr entry, FarPtr argument) {
    if (gFarCallWatcher) gFarCallWatcher(entry, argument);
    std::shared_ptr<const FarFn> fn;
    {
        FarTable& t = farTable();
        std::shared_lock<std::shared_mutex> g(t.lock);
        auto it = t.entries.find(farKey(entry));
        if (it != t.entries.end()) fn = it->second;
    }
    // Nothing resident there: a real PC would run whatever bytes lie at the
    // address.  Here the run ends at once with an invalid pointer operation.
    if (!fn || !*fn) runtimeError(204);
    (*fn)(argument);
}

namespace dos {
void resetDeviceTables() {
    {
        DeviceTable& t = deviceTable();
        std::lock_guard<std::mutex> g(t.lock);
        t.devices.clear();
        t.handles.fill(nullptr);
    }
    FarTable& t = farTable();
    std::unique_lock<std::shared_mutex> g(t.lock);
    t.entries.clear();
}
}  // namespace dos

}  // namespace plat
