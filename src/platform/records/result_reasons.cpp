// SPDX-License-Identifier: MIT
// The reasons of the drives' results; result_reasons.h says what goes in.
#include "platform/records/result_reasons.h"

#include <cstdio>

namespace plat::record {
namespace {

using Kind = RequestSeen::Kind;

constexpr long long kChunk = 31658;
// Where the groups of a reprogramming tape's image start in a drive's buffer.
constexpr long long kTapeGroups[] = {126632, 264960, 391592, 524288, 650920};
constexpr uint8_t kHostSelectionTimeout = 0x11, kHostDataRun = 0x12, kHostBusFree = 0x13;
constexpr uint8_t kAspiNoDevice = 0x82;

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

// The connection under the drive went away: every request after it fails
// the same way, whatever the drive would have answered.  A request that was
// out broke with it (bus free); one posted after a lost session that could
// not be made again found no device.
bool lostConnection(const RequestSeen& r, bool sessionLost) {
    if (r.withdrawn || r.pending) return false;
    return r.hostStatus == kHostBusFree || (sessionLost && r.status == kAspiNoDevice);
}

bool isWork(Kind k) { return k != Kind::Inquiry && k != Kind::TestUnitReady && k != Kind::Reset; }

// How a request that was not good ended, as the status line shows it where
// there is sense data.
std::string outcomeText(const RequestSeen& r, bool runEnded) {
    if (r.pending) return runEnded ? "no completion before the run ended" : "no completion in time";
    if (r.withdrawn) return "no completion in time";
    if (!r.sense.empty()) return r.sense;
    if (r.hostStatus == kHostSelectionTimeout) return "selection timeout";
    if (r.hostStatus == kHostDataRun) return "data overrun or underrun";
    if (r.hostStatus != 0) return "host adapter status 0x" + hex2(r.hostStatus);
    if (r.targetStatus != 0) return "target status 0x" + hex2(r.targetStatus);
    return "ASPI status " + std::to_string(r.status);
}

// The reprogram command as it went to this drive.
std::string reprogramName(const RequestSeen& r, bool tapeWork) {
    const std::string form = r.opcode == 0x3B ? "WRITE BUFFER mode 5" : "vendor command " + hex2(r.opcode);
    return (tapeWork ? "the command to write the reprogramming tape (" : "the reprogram command (") + form + ")";
}

class Story {
public:
    explicit Story(const ReasonFacts& f) : f_(f) {
        int dataWrites = 0;
        bool downloading = !f.tapeMode;
        for (size_t i = 0; i < f.requests.size(); ++i) {
            const RequestSeen& r = f.requests[i];
            if (r.kind == Kind::DataWrite) {
                // The tape's header group comes first, then its image in
                // groups; in a run of both modes the download follows,
                // from offset 0 again.
                if (f.tapeMode && f.scsiMode && dataWrites >= 4 && r.offset < kTapeGroups[0]) downloading = true;
                places_.push_back(placeOf(r, dataWrites, downloading));
                ++dataWrites;
                if (downloading && r.good()) ++chunksDownloaded_;
            } else {
                places_.emplace_back();
            }
            if (r.kind == Kind::Reprogram) reprogram_ = &r;
            if (r.kind == Kind::TestUnitReady) lastReady_ = &r;
            if (isWork(r.kind)) workSent_ = true;
            if (lostConnection(r, f.sessionLost) && lost_ < 0) lost_ = int(i);
            // A request still out when the run ended is no failure of the
            // drive's; one still out when the result was decided is.
            const bool runEnded = f.result == "unfinished";
            if (isWork(r.kind) && !r.good() && !(r.pending && runEnded) && !lostConnection(r, f.sessionLost) &&
                failure_ < 0)
                failure_ = int(i);
        }
    }

    bool reprogramSent() const { return reprogram_ != nullptr; }
    bool reprogramGood() const { return reprogram_ && reprogram_->good(); }
    // The drive answered the reprogram command with a failure of its own.
    bool reprogramRefused() const {
        return reprogram_ && !reprogram_->good() && !reprogram_->pending && !reprogram_->withdrawn &&
               !lostConnection(*reprogram_, f_.sessionLost);
    }
    bool failed() const { return failure_ >= 0; }
    bool lost() const { return lost_ >= 0; }
    // The reprogram command of SCSI mode, or the tape's command of tape mode alone.
    bool tapeWork() const { return f_.tapeMode && !f_.scsiMode; }

    // "the download failed at chunk 3 (04-44:00-00); it was not told to reprogram"
    std::string failure() const {
        const RequestSeen& r = f_.requests[size_t(failure_)];
        const std::string how = " (" + outcomeText(r, f_.result == "unfinished") + ")";
        switch (r.kind) {
        case Kind::DataWrite: {
            const std::string& place = places_[size_t(failure_)];
            return place + how + (reprogramSent() ? std::string() : notTold());
        }
        case Kind::Reprogram: return reprogramName(r, tapeWork()) + " failed" + how;
        case Kind::Rewind: return "Rewind failed" + how;
        case Kind::Unload: return "Unloading failed" + how;
        default: return "the command " + hex2(r.opcode) + " failed" + how;
        }
    }

    // "the iSCSI session was lost" and where, when it was.
    std::string lostText() const {
        const RequestSeen& r = f_.requests[size_t(lost_)];
        std::string text = f_.iscsi ? "the iSCSI session was lost" : "the connection to the drive was lost";
        if (r.kind == Kind::DataWrite) {
            std::string place = places_[size_t(lost_)];
            const size_t failedAt = place.find(" failed at ");
            if (failedAt != std::string::npos)
                place = place.substr(0, failedAt) + " at" + place.substr(failedAt + 10);
            text += " during " + place;
        } else if (r.kind == Kind::Reprogram) {
            text += " during " + reprogramName(r, tapeWork());
        } else if (r.kind == Kind::Inquiry) {
            text += " (the scan's INQUIRY got no answer)";
        } else if (r.kind == Kind::Reset) {
            text += " (the bus device reset got no answer)";
        }
        return text;
    }

    // The failure and the lost connection, in the order they came; "" when
    // neither is there.
    std::string trouble() const {
        std::string out;
        if (failed()) out = failure();
        if (lost() && (!failed() || lost_ > failure_)) out += (out.empty() ? "" : "; then ") + lostText();
        if (lost() && failed() && lost_ < failure_) out = lostText() + "; " + out;
        return out;
    }

    std::string notTold() const {
        return tapeWork() ? "; it was not told to write the tape" : "; it was not told to reprogram";
    }

    int chunksDownloaded() const { return chunksDownloaded_; }

    // "the drive was not ready (02-3A:00-00)": its last TEST UNIT READY
    // failed with sense and nothing of the work was sent; "" otherwise.
    std::string notReady() const {
        if (workSent_ || !lastReady_ || lastReady_->good() || lastReady_->sense.empty()) return {};
        return "the drive was not ready (" + lastReady_->sense + ")";
    }

private:
    std::string placeOf(const RequestSeen& r, int index, bool downloading) const {
        const std::string failedAt = " failed at ";
        if (downloading) return "the download" + failedAt + "chunk " + std::to_string(r.offset / kChunk + 1);
        if (index < 4) return "the tape header" + failedAt + "part " + std::to_string(index + 1) + " of 4";
        long long chunk = 0;
        for (int g = 0; g < 5; ++g)
            if (r.offset >= kTapeGroups[g]) chunk = 4LL * g + (r.offset - kTapeGroups[g]) / kChunk;
        return "the tape image" + failedAt + "chunk " + std::to_string(chunk + 1);
    }

    const ReasonFacts& f_;
    std::vector<std::string> places_;  // of each data write: where it stood in the transfer
    const RequestSeen* reprogram_ = nullptr;
    int failure_ = -1, lost_ = -1;  // index of the first work failure, of the first lost request
    int chunksDownloaded_ = 0;
    const RequestSeen* lastReady_ = nullptr;  // the last TEST UNIT READY
    bool workSent_ = false;                   // a command of the work was sent
};

std::string joined(const std::string& head, const std::string& tail) {
    if (head.empty()) return tail;
    if (tail.empty()) return head;
    return head + "; " + tail;
}

}  // namespace

RequestSeen::Kind requestKind(uint8_t aspiCommand, const std::vector<uint8_t>& cdb) {
    if (aspiCommand == 4) return Kind::Reset;
    if (aspiCommand != 2 || cdb.empty()) return Kind::Other;
    switch (cdb[0]) {
    case 0x00: return Kind::TestUnitReady;
    case 0x01: return Kind::Rewind;
    case 0x12: return Kind::Inquiry;
    case 0x1B: return Kind::Unload;
    case 0xE0: return Kind::Reprogram;
    case 0x3B: {
        const int mode = cdb.size() > 1 ? (cdb[1] & 0x1F) : -1;
        return mode == 5 ? Kind::Reprogram : mode == 2 ? Kind::DataWrite : Kind::Other;
    }
    default: return Kind::Other;
    }
}

Reason reasonFor(const ReasonFacts& f) {
    const Story s(f);
    const std::string trouble = s.trouble();
    const std::string id = std::to_string(f.id);
    Reason out;
    out.notable = !trouble.empty();

    if (f.result == "unfinished") {
        // The run ended between the reprogram command and the scan that
        // would have shown what became of it.
        if (s.reprogramSent() && !s.reprogramRefused()) {
            out.notable = true;
            if (s.tapeWork())
                out.text = "the command to write the reprogramming tape was sent to ID " + id +
                           "; the tape may still be being written: leave the drive powered until it has ended, "
                           "then check the tape";
            else
                out.text = "the reprogram command was sent to ID " + id +
                           "; the drive may still be reprogramming: leave it powered, then run again to see its "
                           "identity";
            if (s.lost()) out.text += "; " + s.lostText();
            return out;
        }
        std::string tail = joined(s.notReady(), "the run ended first: " + f.runEnd);
        if (!s.failed() && !s.reprogramSent() && f.scsiMode && s.chunksDownloaded() > 0)
            tail += " after " + std::to_string(s.chunksDownloaded()) + " chunks of the download" + s.notTold();
        out.text = joined(trouble, tail);
        return out;
    }

    switch (f.basis) {
    case ResultBasis::IdentityChanged: out.text = joined(trouble, "the identity changed"); break;
    case ResultBasis::ExtraChanged: out.text = joined(trouble, "the extra inquiry bytes changed"); break;
    case ResultBasis::IdentitySame:
        if (s.failed())
            out.text = s.reprogramSent() ? joined(trouble, "the identity is the same") : trouble;
        else if (s.reprogramGood())
            out.text = joined(trouble, "the identity is the same after reprogramming");
        else
            out.text = joined(trouble, "the identity is the same; no reprogram command reached it");
        out.notable = out.notable || !s.reprogramGood();
        break;
    case ResultBasis::NoAnswerAfter:
        out.text = joined(trouble, s.reprogramGood() ? "no answer after reprogramming"
                                                     : "no answer to the scan after the reset");
        break;
    case ResultBasis::NotFoundBefore:
        out.text = joined(trouble, "not found by the scan before the download: it got no firmware");
        break;
    case ResultBasis::MarkedFailed:
        out.text =
            joined(trouble.empty() ? "failed during the cycle" : trouble, "no answer to the scan after the reset");
        break;
    case ResultBasis::NotInScan: out.text = joined(trouble, "did not answer the scan of this cycle"); break;
    case ResultBasis::TapeStatusLines:
        if (f.result == "Good")
            out.text = joined(trouble, "reprogramming tape written, rewound and unloaded");
        else
            out.text = trouble.empty() ? "failed during the cycle" : trouble;
        break;
    }
    return out;
}

}  // namespace plat::record
