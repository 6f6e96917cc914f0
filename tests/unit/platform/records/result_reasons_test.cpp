// SPDX-License-Identifier: MIT
// The reasons of the drives' results from what their requests did, for what
// the simulated bus cannot show on a whole run: a connection or iSCSI
// session lost after or before a real failure, a request still out when the
// run ended, a download cut short by the end of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/records/result_reasons.h"

namespace {

using plat::ResultBasis;
using plat::record::ReasonFacts;
using plat::record::reasonFor;
using plat::record::RequestSeen;
using Kind = RequestSeen::Kind;

// Lists of requests, built by hand in the order a drive would have seen them, go through
// reasonFor() and the sentence that comes back is compared word for word. Small builders make a
// request that succeeded, and others turn such a request into one that failed, was lost or is
// still out, so a row reads as the story of one drive. The facts around the requests, such as the
// result, its basis, the mode and the transport, choose the wording. The later tests cover what
// depends on more than a single request: the transport's word that a session was lost, and the
// offsets that tell one transfer from the next.
constexpr long long kChunk = 31658;

// A request that completed without error, ASPI status 1. The builders below take one of these and
// change only its outcome, so kind, opcode and offset survive.
RequestSeen good(Kind kind, uint8_t opcode = 0, uint8_t variant = 0, long long offset = 0) {
    RequestSeen r;
    r.kind = kind;
    r.opcode = opcode;
    r.variant = variant;
    r.offset = offset;
    r.status = 1;
    return r;
}
// Counts from 0, while the sentences count from 1: chunk(2) starts at offset 63316 and is told of
// as chunk 3.
RequestSeen chunk(int c) { return good(Kind::DataWrite, 0x3B, 2, c * kChunk); }
// The drive itself answered with an error, so there is sense to quote. That is what sets this
// apart from a lost connection, which has the same status 4.
RequestSeen failed(RequestSeen r, std::string sense) {
    r.status = 4;
    r.targetStatus = 2;
    r.sense = std::move(sense);
    return r;
}
// What a lost connection gives every request: unexpected bus free, no sense.
RequestSeen lost(RequestSeen r) {
    r.status = 4;
    r.hostStatus = 0x13;
    return r;
}
// Still out: status 0 and the pending flag are set together, and there is no sense or host status
// to explain it.
RequestSeen pending(RequestSeen r) {
    r.status = 0;
    r.pending = true;
    return r;
}
const RequestSeen kScan = good(Kind::Inquiry, 0x12);
const RequestSeen kReprogram = good(Kind::Reprogram, 0x3B, 5);
// The same kind as kReprogram under another opcode. The sentence names it "vendor command E0" and
// the other "WRITE BUFFER mode 5".
const RequestSeen kVendorReprogram = good(Kind::Reprogram, 0xE0, 0x1B);

TEST(ResultReasons, FromTheRequestsOfTheCycle) {
    struct Case {
        const char* what;
        const char* result;
        ResultBasis basis;
        // iscsi only changes the words for a loss, "the iSCSI session" or "the connection to the
        // drive". tape also sets the mode of the run.
        bool tape, iscsi;
        std::vector<RequestSeen> requests;
        std::string why;
        // In these rows it is false for the good drive and for runs that ended before any
        // reprogram command was sent. It is true for failures, and where a drive or tape may still
        // be being written.
        bool notable;
    };
    // In the first row chunk(2) fails with sense and the scan after it is lost. The drive's own
    // failure is told first, as chunk 3, and the lost session follows with "then". In the second
    // row the loss comes first, so there is no failure of the drive to tell and no sense to quote.
    const Case cases[] = {
        {"a session lost after a failed chunk keeps the failure",
         "Fail",
         ResultBasis::MarkedFailed,
         false,
         true,
         {kScan, chunk(0), chunk(1), failed(chunk(2), "04-44:00-00"), lost(kScan)},
         "the download failed at chunk 3 (04-44:00-00); it was not told to reprogram; then the iSCSI session was "
         "lost (the scan's INQUIRY got no answer); no answer to the scan after the reset",
         true},
        {"a session lost during the download is no sense of the drive's",
         "Fail",
         ResultBasis::MarkedFailed,
         false,
         true,
         {kScan, chunk(0), lost(chunk(1)), lost(kScan)},
         "the iSCSI session was lost during the download at chunk 2; no answer to the scan after the reset",
         true},
        {"the same on another transport",
         "Fail",
         ResultBasis::MarkedFailed,
         false,
         false,
         {kScan, chunk(0), lost(chunk(1))},
         "the connection to the drive was lost during the download at chunk 2; no answer to the scan after the "
         "reset",
         true},
        {"a session lost during the reprogram command",
         "Fail",
         ResultBasis::MarkedFailed,
         false,
         true,
         {kScan, chunk(0), lost(kReprogram)},
         "the iSCSI session was lost during the reprogram command (WRITE BUFFER mode 5); no answer to the scan "
         "after "
         "the reset",
         true},
        {"a reprogrammed drive behind a lost session",
         "Fail",
         ResultBasis::NoAnswerAfter,
         false,
         true,
         {kScan, chunk(0), kReprogram, lost(kScan)},
         "the iSCSI session was lost (the scan's INQUIRY got no answer); no answer after reprogramming",
         true},
        {"a good drive says no more than its word",
         "Good",
         ResultBasis::IdentityChanged,
         false,
         false,
         {kScan, chunk(0), chunk(1), kReprogram, kScan},
         "the identity changed",
         false},
        {"a reprogram command still out when the result was decided",
         "Changeless",
         ResultBasis::IdentitySame,
         false,
         false,
         {kScan, chunk(0), pending(kVendorReprogram)},
         "the reprogram command (vendor command E0) failed (no completion in time); the identity is the same",
         true},
        {"the run ended after the reprogram command was sent",
         "unfinished",
         ResultBasis::IdentitySame,
         false,
         false,
         {kScan, chunk(0), kReprogram},
         "the reprogram command was sent to ID 4; the drive may still be reprogramming: leave it powered, then "
         "run "
         "again to see its identity",
         true},
        {"the run ended while the reprogram command was out",
         "unfinished",
         ResultBasis::IdentitySame,
         false,
         false,
         {kScan, chunk(0), pending(kVendorReprogram)},
         "the reprogram command was sent to ID 4; the drive may still be reprogramming: leave it powered, then "
         "run "
         "again to see its identity",
         true},
        {"the run ended after the drive refused the reprogram command",
         "unfinished",
         ResultBasis::IdentitySame,
         false,
         false,
         {kScan, chunk(0), failed(kVendorReprogram, "05-20:00-00")},
         "the reprogram command (vendor command E0) failed (05-20:00-00); the run ended first: signal (SIGTERM)",
         true},
        {"the run ended during the download",
         "unfinished",
         ResultBasis::IdentitySame,
         false,
         false,
         {kScan, chunk(0), chunk(1), pending(chunk(2))},
         "the run ended first: signal (SIGTERM) after 2 chunks of the download; it was not told to reprogram",
         false},
        {"the run ended while the drive waited for its cartridge",
         "unfinished",
         ResultBasis::TapeStatusLines,
         true,
         false,
         {kScan, failed(good(Kind::TestUnitReady), "02-04:01-00"),
          failed(good(Kind::TestUnitReady), "02-3A:00-00")},
         "the drive was not ready (02-3A:00-00); the run ended first: signal (SIGTERM)",
         false},
        {"a drive that became ready is not told of as not ready",
         "unfinished",
         ResultBasis::TapeStatusLines,
         true,
         false,
         {kScan, failed(good(Kind::TestUnitReady), "02-3A:00-00"), good(Kind::TestUnitReady)},
         "the run ended first: signal (SIGTERM)",
         false},
        {"the run ended while the tape was being written",
         "unfinished",
         ResultBasis::TapeStatusLines,
         true,
         false,
         {kScan, good(Kind::TestUnitReady), pending(good(Kind::Reprogram, 0xE0, 0x1A))},
         "the command to write the reprogramming tape was sent to ID 4; the tape may still be being written: "
         "leave "
         "the drive powered until it has ended, then check the tape",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReasonFacts f;
        // The ID appears in the sentences that tell a user to leave the drive powered, as "ID 4".
        f.id = 4;
        f.result = c.result;
        f.basis = c.basis;
        f.tapeMode = c.tape;
        // Each row is a run of one mode only; a run of both has its own test below.
        f.scsiMode = !c.tape;
        f.iscsi = c.iscsi;
        // Set for every row, also for those whose result was decided. Only sentences about an
        // unfinished run may quote it.
        f.runEnd = "signal (SIGTERM)";
        f.requests = c.requests;
        const auto reason = reasonFor(f);
        EXPECT_EQ(reason.text, c.why);
        EXPECT_EQ(reason.notable, c.notable);
    }
}

// A session lost while nothing was out, that could not be made again: the
// requests after it find no device (ASPI status 0x82).  Only the transport's
// word that the session was lost makes them part of it; the drive's own
// failure before stays the first thing told.
TEST(ResultReasons, ASessionLostBetweenRequestsIsToldWhenTheTransportSaysSo) {
    // Changes the status alone. Unlike lost(), it leaves no host status behind, so the request
    // does not show by itself that a session was lost.
    auto noDevice = [](RequestSeen r) {
        r.status = 0x82;
        return r;
    };
    ReasonFacts f;
    f.id = 1;
    f.result = "Fail";
    f.basis = ResultBasis::MarkedFailed;
    f.scsiMode = true;
    f.iscsi = true;
    // The chunk fails with sense of the drive's own, then the reset and the scan find no device.
    // The reset is the first request without an answer, so it is the one named in the sentence.
    f.requests = {kScan, good(Kind::TestUnitReady), failed(chunk(0), "05-20:00-00"), noDevice(good(Kind::Reset)),
                  noDevice(kScan)};
    f.sessionLost = true;
    EXPECT_EQ(reasonFor(f).text,
              "the download failed at chunk 1 (05-20:00-00); it was not told to reprogram; then the iSCSI session "
              "was lost (the bus device reset got no answer); no answer to the scan after the reset");
    // The same requests without the transport's word: the session clause goes, and the failure and
    // the missing scan stay.
    f.sessionLost = false;
    EXPECT_EQ(reasonFor(f).text,
              "the download failed at chunk 1 (05-20:00-00); it was not told to reprogram; no answer to the scan "
              "after the reset");
    // Lost before any failure of the drive's: a chunk that found no device
    // is no failure of the drive.
    f.sessionLost = true;
    // Here chunk(1) itself finds no device. With the session known to be lost, that places the
    // loss at chunk 2 and is not told as a failed download.
    f.requests = {kScan, chunk(0), noDevice(chunk(1)), noDevice(good(Kind::Reset)), noDevice(kScan)};
    EXPECT_EQ(reasonFor(f).text,
              "the iSCSI session was lost during the download at chunk 2; no answer to the scan after the reset");
}

// In a run of both modes the tape's header and image come first, then the
// download from offset 0 again: a failure is placed in the right one.
TEST(ResultReasons, BothModesPlaceAFailedWriteInItsTransfer) {
    // The two lists are the writes of the tape transfer in order: four header parts at indexes 0
    // to 3, then five image chunks at 4 to 8.
    std::vector<RequestSeen> header, tapeImage;
    for (int k = 0; k < 4; ++k) header.push_back(good(Kind::DataWrite, 0x3B, 2, k * kChunk));
    // The image goes on where the header ends, 4 * 31658 = 126632. The last offset is no whole
    // step from the one before, so a chunk's number comes from its place among the writes, not
    // from dividing its offset.
    for (long long offset : {126632LL, 126632LL + kChunk, 126632LL + 2 * kChunk, 126632LL + 3 * kChunk, 264960LL})
        tapeImage.push_back(good(Kind::DataWrite, 0x3B, 2, offset));
    struct Case {
        // Index 8 is the fifth image chunk, 8 - 4 + 1. Index 11 is the third download chunk, 11 -
        // 9 + 1, since the download starts at index 9.
        int failAt;  // index into the writes
        std::string why;
    };
    const Case cases[] = {
        {1, "the tape header failed at part 2 of 4 (04-44:00-00); it was not told to reprogram"},
        {8, "the tape image failed at chunk 5 (04-44:00-00); it was not told to reprogram"},
        {11, "the download failed at chunk 3 (04-44:00-00); it was not told to reprogram"},
    };
    for (const Case& c : cases) {
        std::vector<RequestSeen> writes = header;
        writes.insert(writes.end(), tapeImage.begin(), tapeImage.end());
        // The offset falls back to 0 here, which is where the download starts after the tape
        // image.
        for (int k = 0; k < 4; ++k) writes.push_back(chunk(k));
        writes[size_t(c.failAt)] = failed(writes[size_t(c.failAt)], "04-44:00-00");
        // Nothing follows the failed write, as in a cycle that stops there. Good writes left after
        // it would tell another story.
        writes.resize(size_t(c.failAt) + 1);
        ReasonFacts f;
        f.id = 2;
        f.result = "Fail";
        f.basis = ResultBasis::MarkedFailed;
        // Both modes at once. This is what makes a header, an image and a download possible in one
        // list of writes.
        f.tapeMode = f.scsiMode = true;
        f.requests = writes;
        EXPECT_EQ(reasonFor(f).text, c.why + "; no answer to the scan after the reset") << c.failAt;
    }
}

}  // namespace
