// SPDX-License-Identifier: MIT
// The run record (--record=FILE) and the summary that stays after the run.
//
// The record is appended to, one JSON object per line, each line written
// whole and flushed to the disk as soon as it is known:
//   run    when the program has its settings (or at the end, if it never got
//          them): time, program arguments, transport, adapter, the devices
//          presented with their serial numbers, the image file with its
//          size, CRC-32, family, revision;
//   drive  one per drive per changer cycle: the serial number, identities
//          before and after, each phase the drive went through (as the ASPI
//          manager saw its requests) with status and sense summary, the
//          result and why;
//   transport  a transport failure (a login that failed, a session lost, a
//          node that cannot be opened, no SCSI host): kind, adapter, host,
//          target, reason; after the run line, in the order they happened;
//   end    exit code and how the run ended ("declined" at the confirmation).
// Every line carries the run's identifier (run_id), so that the lines of
// runs that append to one file can be told apart; the run line names the
// host, the user, and the image's absolute path and SHA-256; each phase of
// a drive line the milliseconds it took (ms).
// When the run line cannot be written, the run is refused (exit code 2)
// before the program sends anything but the scan's INQUIRY.
// The program tells what only it decides through the note services of
// services.h; the manager tells every request's outcome through notePhase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/aspi/transport.h"
#include "platform/pc/hooks.h"

namespace plat::record {

// Opens the record (path "" : none) and starts a fresh run.  false: error
// holds one line.
bool start(const std::string& path, std::string& error);

// One request as the manager saw it end: ASPI command 2 (SCSI, with its CDB)
// or 4 (device reset); withdrawn when the program gave up on it.
struct Phase {
    uint8_t command = 2;
    uint8_t adapter = 0;  // 0-based, as the request block holds it
    uint8_t target = 0;
    std::vector<uint8_t> cdb;
    bool withdrawn = false;
    uint8_t status = 0, hostStatus = 0, targetStatus = 0;
    std::vector<uint8_t> sense;
    int64_t postedMs = 0, endedMs = 0;  // on the platform clock
};
void notePhase(const Phase& phase);
// A request posted: until it ends it counts as still out (a run that ends
// meanwhile tells of it).
void notePosted(const Phase& phase);

// A transport failure: a line of its own, held until the run line is
// written.  Any thread.
void noteTransportFailure(const aspi::TransportFailure& failure);
// Every transport failure noted so far in this process (the drive list
// shows them), whether or not a record is kept.
std::vector<aspi::TransportFailure> notedFailures();

// The end of the run: writes the drives still unfinished and the end line,
// turns the exit code into the result code under --exit-status=results (for
// the program's own ends), and writes the summary to standard error.
// Call it once the terminal is restored.  Returns the exit code to use.
int finish(int code, EndKind how, int signal);

// The summary's line for a drive (also used by the tests).
std::string summaryLine(int adapter, int id, const std::string& before, bool haveAfter, const std::string& after,
                        const std::string& result, const std::string& why, const std::string& serial = "");

// The SHA-256 of a file's bytes as sha256sum prints it (64 lower-case hex
// digits); empty when it cannot be computed.
std::string sha256Hex(const uint8_t* data, size_t size);

}  // namespace plat::record
