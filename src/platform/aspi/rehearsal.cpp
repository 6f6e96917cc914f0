// SPDX-License-Identifier: MIT
// The simulated stand-in for a real bus.
#include "platform/aspi/rehearsal.h"

#include <cstdio>

#include "platform/aspi/factory.h"
#include "platform/aspi/sim/sim_config.h"
#include "platform/aspi/sim/sim_transport.h"
#include "platform/pc/hooks.h"
#include "platform/run_state.h"
#include "platform/options.h"

namespace plat::aspi {
namespace {

// Adapter indexes are 0-based, so 0 to 7 fit. rehearse() refuses a real transport with more than
// this many adapters, and its message spells out the 8, so the two change together.
constexpr int kMaxSimAdapters = 8;
constexpr int kMaxSimId = 6;

// A --drive field value: every byte but letters, digits and . - _ as %XX,
// so that blanks, commas, zero bytes and % come through as they are.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative and widen to FFFFFFE9 in the
        // format below. As unsigned it gives %E9, which with its terminator just fills buf.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' ||
            c == '_') {
            out.push_back(ch);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Strips the blank or zero padding at the end, only for the model lookup: the product field in the
// drive text keeps its padding.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// The rehearsal's bus: the simulated drives behind the identification of the
// real adapters, so that the adapter report reads as in the real run.
class RehearsalTransport final : public Transport {
public:
    RehearsalTransport(std::unique_ptr<Transport> sim, std::vector<AdapterInfo> adapters,
                       std::vector<FoundDevice> found, std::string hint)
        : sim_(std::move(sim)), adapters_(std::move(adapters)), found_(std::move(found)), hint_(std::move(hint)) {}
    int adapterCount() override { return sim_->adapterCount(); }
    // Answers with what rehearse() copied before the real transport was shut down; an index
    // outside that copy goes to the simulated bus.
    AdapterInfo adapterInfo(int adapter) override {
        if (adapter >= 0 && adapter < static_cast<int>(adapters_.size())) return adapters_[size_t(adapter)];
        return sim_->adapterInfo(adapter);
    }
    void submit(ScsiRequest request, CompletionFn done) override {
        sim_->submit(std::move(request), std::move(done));
    }
    void resetDevice(uint8_t adapter, uint8_t target, CompletionFn done) override {
        sim_->resetDevice(adapter, target, std::move(done));
    }
    bool withdraw(uint8_t adapter, uint8_t target) override { return sim_->withdraw(adapter, target); }
    void shutdown() override { sim_->shutdown(); }
    // The real transport's list as it was found, devices left out included, so callers still
    // filter it by target and leftOut.
    std::vector<FoundDevice> foundDevices() override { return found_; }
    std::string nothingFoundHint() override { return hint_; }
    // The real drives' serial numbers, which their stand-ins carry.
    std::string knownSerial(int adapter, int target) override { return sim_->knownSerial(adapter, target); }

private:
    std::unique_ptr<Transport> sim_;
    std::vector<AdapterInfo> adapters_;
    std::vector<FoundDevice> found_;
    std::string hint_;
};

}  // namespace

// The match is exact, so the caller trims the padding first; a product of no known family becomes
// "other".
std::string modelOfProduct(std::string_view product) {
    for (int family = 1; family <= 3; ++family)
        if (product == sim::productOfFamily(family)) return std::string(product);
    return "other";
}

// Turns each presentable device into one --drive text. Devices with a reason for being left out,
// or with an address the simulated bus cannot hold, are skipped, so the result can be shorter than
// the input.
std::vector<std::string> rehearsalDrives(const std::vector<FoundDevice>& found) {
    std::vector<std::string> texts;
    for (const FoundDevice& d : found) {
        if (!d.leftOut.empty() || d.adapter < 0 || d.adapter >= kMaxSimAdapters || d.target < 0 ||
            d.target > kMaxSimId)
            continue;
        std::string vendor = d.vendor, product = d.product, revision = d.revision, extra;
        int length = -1;
        const std::vector<uint8_t>& q = d.inquiry;
        // The revision ends at byte 36 (32 + 4). With a shorter reply the fields already in the
        // record are used, and length stays -1 so that neither extra nor inquiry-bytes is written.
        if (q.size() >= 36) {
            // The drive's own bytes, blanks and zero bytes as they came.
            const std::string bytes(q.begin(), q.end());
            vendor = bytes.substr(8, 8);
            product = bytes.substr(16, 16);
            revision = bytes.substr(32, 4);
            // Byte 4 counts the bytes that follow it, hence the + 5: a value of 31 means 36 bytes
            // in all. The bytes really held cap it, so the substr below stays in range.
            length = std::min<int>(static_cast<int>(q.size()), q[4] + 5);
            // At most bytes 36 to 39: a length of 38 gives two bytes, 36 or less gives none.
            if (length > 36) extra = bytes.substr(36, std::min(4, length - 36));
        }
        // The adapter is 0-based here and 1-based in the text: target 5 on adapter 0 begins "5:"
        // and carries "adapter=1".
        std::string text = std::to_string(d.target) + ":" + modelOfProduct(trimmed(product)) +
                           ",adapter=" + std::to_string(d.adapter + 1) + ",vendor=" + escaped(vendor) +
                           ",product=" + escaped(product) + ",rev=" + escaped(revision);
        if (length >= 0) {
            if (!extra.empty()) text += ",extra=" + escaped(extra);
            // Byte 4 can claim up to 260 bytes in all (255 + 5); the option is given no more than
            // 255.
            text += ",inquiry-bytes=" + std::to_string(std::min(length, 255));
        }
        // The cut to 64 bytes comes before escaping, so an escape is never split.
        if (!d.serial.empty()) text += ",serial=" + escaped(d.serial.substr(0, 64));
        texts.push_back(std::move(text));
    }
    return texts;
}

// Returns the refusal as one line, or an empty string when the options allow a rehearsal.
std::string rehearsalRefusal(const Options& o) {
    if (!o.drives.empty())
        return "quenda: --rehearse makes its simulated drives from the real ones; --drive cannot be given with it";
    if (o.adaptersGiven)
        return "quenda: --rehearse takes its host adapters from the real transport; --adapters cannot be given "
               "with it";
    // Without --aspi a rehearsal means this machine's drives, whatever the
    // clock: the simulated run may go on the virtual clock.
    if (o.aspi == "none" || o.aspi == "sim")
        return "quenda: --rehearse rehearses the drives of a real transport: it needs --aspi=sg or "
               "--aspi=iscsi:URL, not --aspi=" +
               o.aspi;
    return {};
}

// Copies all it needs from the real transport, then shuts it down before the simulated one is
// built. The caller still owns the real transport, which is shut down on the failure paths too.
std::unique_ptr<Transport> rehearse(Transport& real, std::string& error) {
    const std::vector<FoundDevice> found = real.foundDevices();
    const std::string hint = real.nothingFoundHint();
    const int count = real.adapterCount();
    std::vector<AdapterInfo> adapters;
    for (int a = 0; a < count; ++a) adapters.push_back(real.adapterInfo(a));
    real.shutdown();
    if (count > kMaxSimAdapters) {
        error = "quenda: --rehearse: the simulated bus holds at most 8 host adapters, the real one has " +
                std::to_string(count);
        return nullptr;
    }
    const std::vector<std::string> drives = rehearsalDrives(found);
    // The count is passed apart from the drives, so an adapter without a drive keeps its place and
    // the numbering matches the saved identifications.
    auto sim = sim::makeSimTransport(count, drives, error);
    if (!sim) {
        error = "quenda: --rehearse: " + error;
        return nullptr;
    }
    return std::make_unique<RehearsalTransport>(std::move(sim), std::move(adapters), found, hint);
}

std::unique_ptr<Transport> makeRehearsal(const Options& o, std::string& error) {
    // The assignment also clears an old message when nothing is refused.
    if (error = rehearsalRefusal(o); !error.empty()) return nullptr;
    auto real = makeRealTransport(o, error);
    if (!real) return nullptr;
    auto t = rehearse(*real, error);
    if (!t) return nullptr;
    // The same function on the same list gives the number of drives the simulated bus was built
    // with.
    const size_t n = rehearsalDrives(t->foundDevices()).size();
    if (n == 0) {
        // A rehearsal of no drive would show nothing of the real run.
        std::string why = t->nothingFoundHint();
        // The hint's own "quenda: " (8 characters) is dropped because the line below starts with
        // it.
        why = why.rfind("quenda: ", 0) == 0 ? why.substr(8)
                                            : "no real drive is presented; quenda --list-drives tells why";
        core::reportLine("quenda: --rehearse: nothing to rehearse: " + why);
        // Thrown, not returned as nullptr, so that the run ends with its own exit code and error
        // stays unused.
        throw ProgramExit{kNothingToRehearse, EndKind::NotStarted};
    }
    // startManager() returns on the rehearsal path before its own report of the hint, so it is
    // reported here.
    if (const std::string hint = t->nothingFoundHint(); !hint.empty()) core::reportLine(hint);
    core::reportLine("quenda: a rehearsal on the simulated bus with " + std::to_string(n) +
                     (n == 1 ? " drive" : " drives") + " like those " +
                     (o.aspi.rfind("iscsi:", 0) == 0 ? "behind the iSCSI targets" : "of SCSI generic") +
                     "; nothing but INQUIRY was sent to the real ones");
    return t;
}

}  // namespace plat::aspi
