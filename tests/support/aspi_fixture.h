// SPDX-License-Identifier: MIT
// In-process tests of the ASPI manager and the simulated bus: a headless
// machine under the virtual clock, request blocks built in conventional
// memory and posted through the far entry, completions seen by polling the
// status byte as the program does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/aspi/manager.h"
#include "platform/aspi/sim/image_format.h"
#include "platform/options.h"
#include "platform/pc/clock.h"
#include "platform/services.h"
#include "platform/testing.h"
#include "support/cdb.h"
#include "support/files.h"
#include "support/machine_options.h"

namespace aspi_test {

using support::Bytes;
using support::cdb6;
using support::writeBufferCdb;

struct Request {
    uint8_t command = 2;
    uint8_t adapter = 0, target = 0, lun = 0;
    Bytes cdb;
    Bytes dataOut;        // data out; its size is the data length
    uint32_t dataIn = 0;  // data in: the buffer length
    uint8_t senseLength = 18;
    uint8_t flags = 0;
};

struct Result {
    uint8_t status = 0, host = 0, target = 0;
    Bytes sense;  // the sense area behind the CDB, senseLength bytes
    Bytes data;   // the data in buffer
    // The sense summary as the program shows it, KK-AA:QQ.
    std::string code() const { return support::senseCode(sense); }
};

// A firmware image of the simulated drives' format.
inline Bytes makeImage(int family, const std::string& revision, uint32_t size = 0) {
    namespace img = plat::aspi::image;
    Bytes b(size ? size : img::imageBytesOfFamily(family), 0);
    std::memcpy(b.data(), img::kMark.data(), img::kMark.size());
    b[img::kFamilyAt] = uint8_t('0' + family);
    std::memcpy(b.data() + img::kRevisionAt, revision.data(), 4);
    for (uint32_t i = img::kHeaderLength; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
    return b;
}

class AspiTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = tmp_.path(); }
    void TearDown() override { plat::testing::shutdownMachine(); }

    plat::Options options(const std::vector<std::string>& drives, int adapters = 1) const {
        return support::MachineOptions().bus("sim", drives, adapters).trace(trace()).options();
    }
    void boot(const std::vector<std::string>& drives, int adapters = 1) {
        forget();
        plat::testing::bootMachine(options(drives, adapters));
    }
    void forget() {
        blocks_.clear();
        buffers_.clear();
        dataBuffers_.clear();
    }
    void bootWith(const plat::Options& o) {
        forget();
        plat::testing::bootMachine(o);
    }

    std::string trace() const { return (dir_ / "trace.jsonl").string(); }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    // The trace lines written so far (the machine must have stopped, which
    // flushes the file).
    std::vector<std::string> traceLines() const {
        std::vector<std::string> out;
        std::ifstream in(trace());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // One request block per key (target by default), kept for the machine's life.
    plat::FarPtr blockFor(int key) {
        auto it = blocks_.find(key);
        if (it != blocks_.end()) return it->second;
        plat::FarPtr b = plat::heapAlloc(plat::srb::kSize);
        std::memset(plat::memBytes(b, plat::srb::kSize), 0, plat::srb::kSize);
        blocks_[key] = b;
        return b;
    }
    static plat::FarPtr at(plat::FarPtr p, uint16_t index) {
        return plat::FarPtr{uint16_t(p.offset + index), p.segment};
    }
    static uint8_t status(plat::FarPtr block) { return plat::peekShared(at(block, 1)); }

    // Fills a block for r (data buffers taken from the heap) and posts it.
    plat::FarPtr post(const Request& r, int key = -1) {
        plat::FarPtr block = blockFor(key < 0 ? r.target : key);
        uint8_t* b = plat::memBytes(block, plat::srb::kSize);
        std::memset(b, 0, plat::srb::kSize);
        b[0] = r.command;
        b[2] = r.adapter;
        b[3] = r.flags;
        b[8] = r.target;
        b[9] = r.lun;
        const uint32_t length = r.dataOut.empty() ? r.dataIn : uint32_t(r.dataOut.size());
        for (int i = 0; i < 4; ++i) b[10 + i] = uint8_t(length >> (8 * i));
        b[14] = r.senseLength;
        buffers_.erase(linearOf(block));
        if (length > 0) {
            // One data buffer per block, grown when a request needs more.
            auto& [buf, capacity] = dataBuffers_[linearOf(block)];
            if (capacity < length) {
                buf = plat::heapAlloc(length);
                capacity = length;
            }
            if (!r.dataOut.empty())
                std::memcpy(plat::memBytes(buf, length), r.dataOut.data(), length);
            else
                std::memset(plat::memBytes(buf, length), 0, length);
            b = plat::memBytes(block, plat::srb::kSize);
            b[15] = uint8_t(buf.offset);
            b[16] = uint8_t(buf.offset >> 8);
            b[17] = uint8_t(buf.segment);
            b[18] = uint8_t(buf.segment >> 8);
            buffers_[linearOf(block)] = {buf, length};
        }
        b[23] = uint8_t(r.cdb.size());
        if (!r.cdb.empty()) std::memcpy(b + 64, r.cdb.data(), r.cdb.size());
        plat::callFar(plat::aspi::kEntryPoint, block);
        return block;
    }

    // Polls the status byte (each read moves the virtual clock on by 10 ms)
    // until it is not 0 or limitMs of clock time have passed.
    static uint8_t waitFor(plat::FarPtr block, int64_t limitMs = 5000) {
        const int64_t until = plat::clock::nowMs() + limitMs;
        uint8_t s = 0;
        while ((s = status(block)) == 0 && plat::clock::nowMs() < until) {
            if (!plat::clock::isVirtual()) usleep(1000);
        }
        return s;
    }

    Result collect(plat::FarPtr block, uint8_t st) {
        const uint8_t* b = plat::memBytes(block, plat::srb::kSize);
        Result res;
        res.status = st;
        res.host = b[24];
        res.target = b[25];
        const uint32_t senseAt = 64u + b[23];
        res.sense.assign(b + senseAt, b + std::min<uint32_t>(senseAt + b[14], plat::srb::kSize));
        auto it = buffers_.find(linearOf(block));
        if (it != buffers_.end()) {
            const uint8_t* d = plat::memBytes(it->second.first, it->second.second);
            res.data.assign(d, d + it->second.second);
        }
        return res;
    }

    // Posts r, waits for it and takes the result; the status byte is cleared
    // afterwards as the program does.
    Result run(const Request& r, int64_t limitMs = 5000) {
        plat::FarPtr block = post(r);
        const uint8_t st = waitFor(block, limitMs);
        Result res = collect(block, st);
        plat::pokeShared(at(block, 1), 0);
        return res;
    }
    Result scsi(uint8_t target, Bytes cdb, uint32_t dataIn = 0, Bytes dataOut = {}) {
        Request r;
        r.target = target;
        r.cdb = std::move(cdb);
        r.dataIn = dataIn;
        r.dataOut = std::move(dataOut);
        return run(r);
    }
    Result inquiry(uint8_t target, uint8_t length = 40) { return scsi(target, cdb6(0x12, 0, length), length); }
    Result testUnitReady(uint8_t target) { return scsi(target, cdb6(0x00)); }
    Result reset(uint8_t target) {
        Request r;
        r.command = 4;
        r.target = target;
        return run(r);
    }
    // Writes bytes into the drive's buffer from offset, in chunks; true when
    // every WRITE BUFFER ended with status 1.
    bool download(uint8_t target, const Bytes& bytes, uint32_t offset = 0) {
        const uint32_t chunk = plat::aspi::image::kChunk;
        for (uint32_t at = 0; at < bytes.size(); at += chunk) {
            const uint32_t n = std::min<uint32_t>(chunk, uint32_t(bytes.size()) - at);
            Bytes part(bytes.begin() + at, bytes.begin() + at + n);
            if (scsi(target, writeBufferCdb(2, offset + at, n), 0, part).status != 1) return false;
        }
        return true;
    }
    // The revision in the drive's INQUIRY data ("" when it does not answer).
    std::string revisionOf(uint8_t target) {
        Result r = inquiry(target, 36);
        if (r.status != 1) return "";
        return std::string(r.data.begin() + 32, r.data.begin() + 36);
    }
    // Lets clock time pass.
    static void pass(int64_t ms) { plat::delayMs(unsigned(ms)); }

    support::TempDir tmp_;
    std::filesystem::path dir_;
    std::map<int, plat::FarPtr> blocks_;
    std::map<uint32_t, std::pair<plat::FarPtr, uint32_t>> buffers_;      // block -> data of its request
    std::map<uint32_t, std::pair<plat::FarPtr, uint32_t>> dataBuffers_;  // block -> buffer, capacity
};

}  // namespace aspi_test
