// SPDX-License-Identifier: MIT
// The iSCSI transport against a real target: tgtd, started by each test on
// a private loopback port with its own control port, with tape LUNs made by
// tgtimg, stopped afterwards.  What tgt answers here is what the program's
// screens show on an iSCSI run.
#ifdef QUENDA_HAVE_ISCSI

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/aspi/iscsi/iscsi_transport.h"
#include "support/completions.h"

extern char** environ;

namespace {

using namespace plat::aspi;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Starts args[0] with standard input from /dev/null and standard output and
// error into log (opened with logFlags); the child's pid, or -1.
pid_t spawnLogged(const std::vector<std::string>& args, const std::string& log, int logFlags) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | logFlags, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int runQuietly(const std::vector<std::string>& args, const std::string& log = "/dev/null") {
    const pid_t pid = spawnLogged(args, log, O_APPEND);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

constexpr const char* kTgtd = "/usr/sbin/tgtd";
constexpr const char* kTgtadm = "/usr/sbin/tgtadm";
constexpr const char* kTgtimg = "/usr/sbin/tgtimg";

// A target: tape LUNs 1..tapes (LUN 0 is tgt's own controller), and a disk
// LUN on a backing file at diskLun when that is not 0.
struct TargetLayout {
    std::string iqn;
    int tapes = 0;
    int diskLun = 0;
};

// One tgtd with its targets.
class Tgt {
public:
    ~Tgt() { stop(); }

    // Whether tgt can run here at all; false: why says what is missing.
    static bool available(std::string& why) {
        for (const char* tool : {kTgtd, kTgtadm, kTgtimg})
            if (::access(tool, X_OK) != 0) {
                why = std::string(tool) + " is not installed (Debian package tgt)";
                return false;
            }
        if (::geteuid() != 0) {
            why = "tgtd needs root";
            return false;
        }
        return true;
    }

    // false: why says what went wrong.
    bool start(const std::vector<TargetLayout>& targets, std::string& why, bool debugLog = false) {
        targets_ = 0;
        dir_ = fs::temp_directory_path() / ("quenda-tgt-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = freeLoopbackPort();
            control_ = 1000 + (::getpid() * 7 + attempt * 131) % 30000;  // tgtd takes up to 32767
            const std::string log = (dir_ / "tgtd.log").string();
            std::vector<std::string> args = {kTgtd,     "-f",
                                             "-C",      std::to_string(control_),
                                             "--iscsi", "portal=127.0.0.1:" + std::to_string(port_)};
            if (debugLog) args.insert(args.end(), {"-d", "1"});
            const pid_t pid = spawnLogged(args, log, O_TRUNC);
            if (pid < 0) continue;
            pid_ = pid;
            bool up = false;
            for (int i = 0; i < 100 && !up; ++i) {
                int status;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;  // it ended: another control port
                    break;
                }
                up = adm({"--op", "show", "--mode", "sys"}) == 0;
                if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // A portal that cannot be bound does not stop tgtd: it only says so.
            if (up && logSays(log, "failed to create/bind to portal")) up = false;
            if (!up && pid_ > 0) stopDaemon();
        }
        if (pid_ < 0) {
            why = "tgtd did not start";
            return false;
        }
        int tid = 0;
        for (const auto& [iqn, tapes, diskLun] : targets) {
            ++tid;
            if (adm({"--lld", "iscsi", "--op", "new", "--mode", "target", "--tid", std::to_string(tid), "-T",
                     iqn}) != 0) {
                why = "tgtadm cannot make target " + iqn;
                return false;
            }
            for (int lun = 1; lun <= tapes; ++lun) {
                const std::string media =
                    (dir_ / ("t" + std::to_string(tid) + "l" + std::to_string(lun))).string();
                if (runQuietly({kTgtimg, "--op", "new", "--device-type", "tape",
                                "--barcode=Q" + std::to_string(lun), "--size=4", "--type=data",
                                "--file=" + media}) != 0 ||
                    adm({"--lld", "iscsi", "--op", "new", "--mode", "logicalunit", "--tid", std::to_string(tid),
                         "--lun", std::to_string(lun), "--device-type", "tape", "--bstype", "ssc", "-b", media}) !=
                        0) {
                    why = "cannot make tape LUN " + std::to_string(lun);
                    return false;
                }
            }
            if (diskLun > 0) {
                const fs::path disk = dir_ / ("t" + std::to_string(tid) + "disk");
                std::ofstream{disk};
                fs::resize_file(disk, 1 << 20);
                if (adm({"--lld", "iscsi", "--op", "new", "--mode", "logicalunit", "--tid", std::to_string(tid),
                         "--lun", std::to_string(diskLun), "--device-type", "disk", "-b", disk.string()}) != 0) {
                    why = "cannot make disk LUN " + std::to_string(diskLun);
                    return false;
                }
            }
            if (adm({"--lld", "iscsi", "--op", "bind", "--mode", "target", "--tid", std::to_string(tid), "-I",
                     "ALL"}) != 0) {
                why = "tgtadm cannot bind the target";
                return false;
            }
            ++targets_;
        }
        return true;
    }

    void stop() {
        stopDaemon();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    // tgtd ignores SIGTERM: offline, targets away, then the system.
    void stopDaemon() {
        if (pid_ > 0) {
            if (frozen_) ::kill(pid_, SIGCONT);
            adm({"--op", "update", "--mode", "sys", "--name", "State", "-v", "offline"});
            for (int tid = 1; tid <= targets_; ++tid)
                adm({"--lld", "iscsi", "--op", "delete", "--mode", "target", "--tid", std::to_string(tid),
                     "--force"});
            adm({"--op", "delete", "--mode", "system"});
            if (!reaped(std::chrono::seconds(5))) {
                ::kill(pid_, SIGKILL);
                reaped(std::chrono::seconds(5));
            }
            pid_ = -1;
            removeSockets();
        }
    }

    void freeze() {
        ::kill(pid_, SIGSTOP);
        frozen_ = true;
    }
    void thaw() {
        ::kill(pid_, SIGCONT);
        frozen_ = false;
    }
    void killNow() {
        ::kill(pid_, SIGKILL);
        reaped(std::chrono::seconds(5));
        pid_ = -1;
        removeSockets();
    }

    std::string url(const std::string& iqn) const {
        return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" + iqn;
    }
    int port() const { return port_; }
    // A CHAP account bound to target 1: one the initiator logs in with, or
    // with outgoing the one the target answers with (mutual CHAP).
    bool account(const std::string& user, const std::string& password, bool outgoing = false) {
        if (adm({"--lld", "iscsi", "--op", "new", "--mode", "account", "--user", user, "--password", password}) !=
            0)
            return false;
        std::vector<std::string> bind = {"--lld",   "iscsi", "--op", "bind",   "--mode",
                                         "account", "--tid", "1",    "--user", user};
        if (outgoing) bind.push_back("--outgoing");
        return adm(bind) == 0;
    }
    // What tgtd wrote (with debugLog, a line per command it was given).
    std::string log() const {
        std::ifstream in(dir_ / "tgtd.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    // What tgtd leaves of its control port.
    void removeSockets() {
        for (const char* end : {"", ".lock"}) {
            std::error_code ec;
            fs::remove("/var/run/tgtd/socket." + std::to_string(control_) + end, ec);
        }
    }
    static bool logSays(const std::string& path, const std::string& text) {
        std::ifstream in(path);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find(text) != std::string::npos;
    }
    int adm(std::vector<std::string> args) {
        args.insert(args.begin(), {kTgtadm, "-C", std::to_string(control_)});
        return runQuietly(args);
    }
    bool reaped(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0, control_ = 0, targets_ = 0;
    bool frozen_ = false;
};

// A loopback relay between the transport and tgtd that can stop passing the
// initiator's bytes on and then close the connection cleanly, having read
// all of them: the initiator meets the end of the stream (no reset, no
// error on the socket), as when a target closes a connection it has read.
// It takes one connection; once cut, it takes none.
//
// With an edit (given before start) it passes whole PDUs (the 48-byte
// header, the additional headers and the padded data segment; libiscsi
// offers no digest first, and tgt takes none), each through edit first:
// edit may change the PDU, or return false to drop it.
class Relay {
public:
    using Edit = std::function<bool(bool fromInitiator, Bytes& pdu)>;
    ~Relay() { cut(); }

    void setEdit(Edit edit) { edit_ = std::move(edit); }

    bool start(int upstreamPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, upstreamPort] { relay(upstreamPort); });
        return true;
    }
    int port() const { return port_; }

    // From now on the initiator's bytes are read and counted, not passed on.
    void hold() { holding_ = true; }
    bool waitHeld(size_t bytes) {
        for (int i = 0; i < 500; ++i) {
            if (held_ >= bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Closes both sides once every byte the initiator sent is read.
    void cut() {
        cutting_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
    }

private:
    void relay(int upstreamPort) {
        pollfd l{listen_, POLLIN, 0};
        while (!cutting_ && ::poll(&l, 1, 20) == 0) {
        }
        if (cutting_) return;
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(upstreamPort));
        if (client < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (client >= 0) ::close(client);
            ::close(target);
            return;
        }
        char buf[65536];
        bool open = true;
        Bytes fromClient, fromTarget;  // what an edit has not yet had whole
        while (open && !cutting_) {
            pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n > 0 && holding_)
                    held_ += static_cast<size_t>(n);
                else if (n > 0 && edit_)
                    open = passPdus(true, fromClient, buf, static_cast<size_t>(n), target);
                else if (n > 0)
                    open = sendAll(target, buf, static_cast<size_t>(n));
                else if (n == 0 || errno != EAGAIN)
                    open = false;
            }
            if (open && fds[1].revents) {
                const ssize_t n = ::recv(target, buf, sizeof buf, 0);
                if (n > 0 && !holding_ && edit_)
                    open = passPdus(false, fromTarget, buf, static_cast<size_t>(n), client);
                else if (n > 0 && !holding_)
                    open = sendAll(client, buf, static_cast<size_t>(n));
                else if (n <= 0)
                    open = false;
            }
        }
        while (::recv(client, buf, sizeof buf, 0) > 0) {
        }
        ::close(client);
        ::close(target);
    }
    // Adds the bytes to pending and passes every whole PDU of it on to fd.
    bool passPdus(bool fromInitiator, Bytes& pending, const char* data, size_t size, int fd) {
        pending.insert(pending.end(), data, data + size);
        for (;;) {
            if (pending.size() < 48) return true;
            const size_t segment = size_t(pending[5]) << 16 | size_t(pending[6]) << 8 | pending[7];
            const size_t whole = 48 + size_t(pending[4]) * 4 + ((segment + 3) & ~size_t(3));
            if (pending.size() < whole) return true;
            Bytes pdu(pending.begin(), pending.begin() + long(whole));
            pending.erase(pending.begin(), pending.begin() + long(whole));
            if (edit_(fromInitiator, pdu) && !sendAll(fd, reinterpret_cast<const char*>(pdu.data()), pdu.size()))
                return false;
        }
    }
    static bool sendAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    int listen_ = -1, port_ = 0;
    Edit edit_;
    std::atomic<bool> holding_{false}, cutting_{false};
    std::atomic<size_t> held_{0};
    std::thread thread_;
};

// The fields of iSCSI PDUs that the relay's edits below read and write.
constexpr uint8_t kScsiCommandPdu = 0x01, kDataOutPdu = 0x05, kSnackPdu = 0x10, kScsiResponsePdu = 0x21,
                  kDataInPdu = 0x25;
int opcodeOf(const Bytes& pdu) { return pdu[0] & 0x3F; }
int lunOf(const Bytes& pdu) { return pdu[8] == 0 ? pdu[9] : -1; }  // a single-level LUN below 256
uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void putBe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// A relay edit: the first PERSISTENT RESERVE IN to each LUN of first (the
// login's question for unit attentions) is answered with CHECK CONDITION
// and a unit attention of the given ASC and ASCQ in place of tgt's answer
// (tgt has had the command, and has given it its own unit attention if it
// had one).
class AttentionAtLogin {
public:
    explicit AttentionAtLogin(std::map<int, std::pair<uint8_t, uint8_t>> first) : first_(std::move(first)) {}
    bool operator()(bool fromInitiator, Bytes& pdu) {
        std::lock_guard lock(mutex_);
        const uint32_t itt = be32(pdu, 16);
        if (fromInitiator) {
            if (opcodeOf(pdu) == kScsiCommandPdu && pdu[32] == 0x5E) {
                if (auto it = first_.find(lunOf(pdu)); it != first_.end()) {
                    answers_[itt] = it->second;
                    first_.erase(it);
                }
            }
            return true;
        }
        const auto it = answers_.find(itt);
        if (it == answers_.end() || (opcodeOf(pdu) != kScsiResponsePdu && opcodeOf(pdu) != kDataInPdu))
            return true;
        if (opcodeOf(pdu) == kDataInPdu && !(pdu[1] & 0x01)) return false;  // data without the status
        // A SCSI response in its place, with its sequence numbers.
        Bytes response(48, 0);
        response[0] = kScsiResponsePdu;
        response[1] = 0x80;
        response[3] = 0x02;  // CHECK CONDITION
        std::copy(pdu.begin() + 16, pdu.begin() + 20, response.begin() + 16);
        std::copy(pdu.begin() + 24, pdu.begin() + 36, response.begin() + 24);  // StatSN, ExpCmdSN, MaxCmdSN
        const Bytes sense = {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, it->second.first, it->second.second,
                             0,    0, 0,    0};
        response[7] = uint8_t(2 + sense.size());
        response.push_back(0);
        response.push_back(uint8_t(sense.size()));
        response.insert(response.end(), sense.begin(), sense.end());
        response.resize((response.size() + 3) & ~size_t(3), 0);
        pdu = std::move(response);
        answers_.erase(it);
        return true;
    }

private:
    std::mutex mutex_;
    std::map<int, std::pair<uint8_t, uint8_t>> first_;
    std::map<uint32_t, std::pair<uint8_t, uint8_t>> answers_;  // by initiator task tag
};

// A relay edit: once armed, the next SCSI command to a LUN never reaches
// tgt, as a drive that leaves a command unanswered; the command numbers of
// the session are shifted on both sides to close the gap it leaves, so tgt
// goes on taking the other commands.
class UnansweredCommand {
public:
    void arm(int lun) {
        std::lock_guard lock(mutex_);
        lun_ = lun;
    }
    bool operator()(bool fromInitiator, Bytes& pdu) {
        std::lock_guard lock(mutex_);
        if (!fromInitiator) {
            putBe32(pdu, 28, be32(pdu, 28) + gap_);  // ExpCmdSN
            putBe32(pdu, 32, be32(pdu, 32) + gap_);  // MaxCmdSN
            return true;
        }
        const int op = opcodeOf(pdu);
        if (op == kScsiCommandPdu && lun_ >= 0 && lunOf(pdu) == lun_) {
            lun_ = -1;
            ++gap_;
            return false;
        }
        if (op != kDataOutPdu && op != kSnackPdu) putBe32(pdu, 24, be32(pdu, 24) - gap_);  // CmdSN
        return true;
    }

private:
    std::mutex mutex_;
    int lun_ = -1;
    uint32_t gap_ = 0;
};

using support::Completions;

ScsiRequest command(uint8_t adapter, uint8_t id, Bytes cdb, Direction dir = Direction::None, uint32_t length = 0) {
    ScsiRequest r;
    r.adapter = adapter;
    r.target = id;
    r.cdb = std::move(cdb);
    r.direction = dir;
    r.dataLength = length;
    if (dir == Direction::Out) r.dataOut.assign(length, 0xC3);
    r.senseLength = 14;
    return r;
}
ScsiRequest inquiry(uint8_t adapter, uint8_t id) {
    return command(adapter, id, {0x12, 0, 0, 0, 40, 0}, Direction::In, 40);
}
ScsiRequest tur(uint8_t adapter, uint8_t id) { return command(adapter, id, {0, 0, 0, 0, 0, 0}); }
ScsiRequest writeBuffer(uint8_t adapter, uint8_t id) {
    return command(adapter, id, {0x3B, 0x02, 0, 0, 0, 0, 0, 0x7B, 0xAA, 0}, Direction::Out, 31658);
}

// The sense summary the program shows: KK-AA:QQ of the sense bytes.
std::string summary(const ScsiCompletion& c) {
    if (c.sense.size() < 14)
        return "(status " + std::to_string(c.aspiStatus) + ", host status " + std::to_string(c.hostStatus) + ", " +
               std::to_string(c.sense.size()) + " sense bytes)";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X-%02X:%02X", c.sense[2], c.sense[12], c.sense[13]);
    return buf;
}

std::string text(const Bytes& b, size_t from, size_t n) {
    return b.size() >= from + n
               ? std::string(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n))
               : "";
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

constexpr const char* kTapes = "iqn.2026-12.local.quenda:tapes";
constexpr const char* kMore = "iqn.2026-12.local.quenda:more";

class IscsiOnTgt : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!Tgt::available(why)) GTEST_SKIP() << "no iSCSI target to test against: " << why;
    }
    void boot(std::vector<TargetLayout> targets = {{kTapes, 2}}, bool debugLog = false) {
        std::string why;
        ASSERT_TRUE(tgt_.start(targets, why, debugLog)) << why;
        std::string list;
        for (auto& t : targets) list += (list.empty() ? "" : ",") + tgt_.url(t.iqn);
        open(list);
    }
    void open(const std::string& list, const iscsi::ChapCredentials& chap = {}) {
        iscsi::IscsiSettings s;
        s.chap = chap;
        s.initiator = "iqn.2026-12.local.quenda:test";
        s.retryPauseMs = 100;
        s.report = [this](const std::string& line) {
            std::lock_guard l(linesMutex_);
            lines_.push_back(line);
        };
        s.dispatched = [this](uint8_t, uint8_t target) {
            std::lock_guard l(linesMutex_);
            ++dispatched_[target];
            dispatchedChanged_.notify_all();
        };
        std::string error;
        transport_ = iscsi::makeIscsiTransport(list, s, error);
        ASSERT_TRUE(transport_) << error;
    }
    void TearDown() override {
        if (transport_) transport_->shutdown();
        tgt_.stop();
    }
    // Waits until n requests of target have gone to libiscsi.
    bool waitDispatched(uint8_t target, int n) {
        std::unique_lock l(linesMutex_);
        return dispatchedChanged_.wait_for(l, std::chrono::seconds(10), [&] { return dispatched_[target] >= n; });
    }
    std::vector<std::string> lines() {
        std::lock_guard l(linesMutex_);
        return lines_;
    }
    ScsiCompletion run(ScsiRequest r, const std::string& name) {
        transport_->submit(std::move(r), done_.expect(name));
        auto c = done_.wait(name);
        EXPECT_TRUE(c) << name << " never completed";
        return c.value_or(ScsiCompletion{});
    }

    Tgt tgt_;
    std::unique_ptr<Transport> transport_;
    Completions done_;
    std::mutex linesMutex_;
    std::condition_variable dispatchedChanged_;
    std::map<int, int> dispatched_;
    std::vector<std::string> lines_;
};

TEST_F(IscsiOnTgt, LunsAreScsiIdsAndAnswerInquiryAsTgtDoes) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(transport_->adapterCount(), 1);
    const AdapterInfo info = transport_->adapterInfo(0);
    EXPECT_EQ(info.scsiId, 7);
    EXPECT_EQ(info.managerId, "QUENDA ASPI/LNX ");
    EXPECT_EQ(info.adapterId, "iSCSI 127.0.0.1 ");

    ScsiCompletion c;
    for (uint8_t id : {1, 2}) {
        c = run(inquiry(0, id), "tape " + std::to_string(id));
        ASSERT_EQ(c.aspiStatus, kDone);
        ASSERT_EQ(c.dataIn.size(), 40u);
        EXPECT_EQ(c.dataIn[0], 0x01);  // sequential access
        EXPECT_EQ(text(c.dataIn, 8, 8), "IET     ");
        EXPECT_EQ(text(c.dataIn, 16, 16), "VIRTUAL-TAPE    ");
        EXPECT_EQ(text(c.dataIn, 32, 4), "0001");
    }
    // IDs that REPORT LUNS does not list have no device (tgt itself would
    // answer their INQUIRY with a "no LUN here" peripheral qualifier), nor
    // has tgt's controller at LUN 0.
    EXPECT_EQ(run(inquiry(0, 0), "lun 0").aspiStatus, kNoDevice);
    EXPECT_EQ(run(inquiry(0, 3), "lun 3").aspiStatus, kNoDevice);
    EXPECT_EQ(run(tur(0, 6), "lun 6").aspiStatus, kNoDevice);
    ScsiRequest sub = inquiry(0, 1);
    sub.lun = 1;
    EXPECT_EQ(run(sub, "a LUN of a LUN").aspiStatus, kNoDevice);
    EXPECT_EQ(run(inquiry(1, 1), "adapter 2").aspiStatus, kInvalidAdapter);
    EXPECT_TRUE(lines().empty());
}

// Only tape LUNs reach the program: the login reads every LUN's INQUIRY and
// sends nothing else to the others.
TEST_F(IscsiOnTgt, OnlyTapeLunsArePresentedAndTheOthersGetNothingButInquiry) {
    ASSERT_NO_FATAL_FAILURE(boot({{kTapes, 2, 3}}, true));
    struct Want {
        int target;
        const char* where;
        const char* product;
        const char* leftOut;
    } want[] = {
        {1, "LUN 1", "VIRTUAL-TAPE", ""},
        {2, "LUN 2", "VIRTUAL-TAPE", ""},
        {-1, "LUN 0", "Controller", "type 12, storage array controller: not a tape drive"},
        {-1, "LUN 3", "VIRTUAL-DISK", "type 0, disk: not a tape drive"},
    };
    const std::vector<FoundDevice> found = transport_->foundDevices();
    ASSERT_EQ(found.size(), std::size(want));
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(want[i].where);
        EXPECT_EQ(found[i].adapter, 0);
        EXPECT_EQ(found[i].target, want[i].target);
        EXPECT_EQ(found[i].where, tgt_.url(kTapes) + " " + want[i].where);
        EXPECT_EQ(found[i].vendor, "IET");
        EXPECT_EQ(found[i].product, want[i].product);
        EXPECT_EQ(found[i].leftOut, want[i].leftOut);
        EXPECT_TRUE(found[i].nodes.empty());
    }
    EXPECT_EQ(transport_->nothingFoundHint(), "");

    for (uint8_t id = 0; id <= 6; ++id) {
        const bool tape = id == 1 || id == 2;
        EXPECT_EQ(run(inquiry(0, id), "inquiry " + std::to_string(id)).aspiStatus, tape ? kDone : kNoDevice)
            << int(id);
        EXPECT_EQ(run(writeBuffer(0, id), "write buffer " + std::to_string(id)).aspiStatus,
                  tape ? kError : kNoDevice)
            << int(id);
    }
    transport_->shutdown();
    // tgtd's debug log names each command it queues with its opcode and LUN:
    // "target_cmd_queue(1126) 0x55a82c937760 3b 1".
    std::map<int, std::set<std::string>> opcodes;
    std::istringstream log(tgt_.log());
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find("target_cmd_queue(");
        if (at == std::string::npos) continue;
        std::istringstream fields(line.substr(line.find(')', at) + 1));
        std::string task, opcode;
        int lun = -1;
        fields >> task >> opcode >> lun;
        opcodes[lun].insert(opcode);
    }
    EXPECT_EQ(opcodes[3], (std::set<std::string>{"12"}));        // the disk: INQUIRY alone
    EXPECT_EQ(opcodes[0], (std::set<std::string>{"a0", "12"}));  // REPORT LUNS, INQUIRY
    // A tape LUN: INQUIRY, the login's PERSISTENT RESERVE IN, and the test's.
    EXPECT_EQ(opcodes[1], (std::set<std::string>{"12", "5e", "3b"}));
    EXPECT_TRUE(lines().empty()) << lines()[0];
}

// A target without a tape LUN is told once: by the hint when no target has
// one (the platform prints it), else by a line of its own.
TEST_F(IscsiOnTgt, ATargetWithoutATapeLunIsToldOnce) {
    ASSERT_NO_FATAL_FAILURE(boot({{kTapes, 0, 1}}));
    const std::string hint = transport_->nothingFoundHint();
    EXPECT_EQ(hint,
              "quenda: " + tgt_.url(kTapes) +
                  ": the target has no tape LUN (LUN 0: type 12, storage array controller: not a tape drive; "
                  "LUN 1: type 0, disk: not a tape drive), so its SCSI IDs have no device: give the tape "
                  "drive's target, or see quenda --list-drives");
    EXPECT_TRUE(lines().empty()) << lines()[0];
    EXPECT_EQ(run(inquiry(0, 1), "the disk").aspiStatus, kNoDevice);
    transport_->shutdown();
    tgt_.stop();

    ASSERT_NO_FATAL_FAILURE(boot({{kTapes, 1}, {kMore, 0, 1}}));
    EXPECT_EQ(transport_->nothingFoundHint(), "");
    const auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("quenda: " + tgt_.url(kMore) + ": the target has no tape LUN (LUN 0", 0), 0u) << l[0];
    EXPECT_EQ(run(inquiry(0, 1), "the tape").aspiStatus, kDone);
}

TEST_F(IscsiOnTgt, TapeCommandsEndAsTgtAnswersThemWithTheirSense) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ScsiCompletion c = run(writeBuffer(0, 1), "first write buffer");
    EXPECT_EQ(c.aspiStatus, kError);
    EXPECT_EQ(c.targetStatus, kTargetCheckCondition);
    EXPECT_EQ(summary(c), "05-20:00");
    ASSERT_EQ(c.sense.size(), 14u);  // the sense length of the request
    EXPECT_EQ(c.sense[0], 0x70);     // the sense bytes themselves, not their length

    struct Step {
        const char* name;
        ScsiRequest request;
        uint8_t status;
        const char* sense;
    } steps[] = {
        {"test unit ready", tur(0, 1), kDone, ""},
        {"write buffer mode 2", writeBuffer(0, 1), kError, "05-20:00"},
        {"write buffer mode 5", command(0, 1, {0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}), kError, "05-20:00"},
        {"vendor reprogram", command(0, 1, {0xE0, 0x1B, 0, 0, 0, 0}), kError, "05-20:00"},
        {"rewind", command(0, 1, {0x01, 0, 0, 0, 0, 0}), kDone, ""},
        {"load", command(0, 1, {0x1B, 0, 0, 0, 0x01, 0}), kDone, ""},
        {"unload", command(0, 1, {0x1B, 0, 0, 0, 0x00, 0}), kDone, ""},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.name);
        c = run(s.request, s.name);
        EXPECT_EQ(c.aspiStatus, s.status);
        if (*s.sense) {
            EXPECT_EQ(summary(c), s.sense);
        } else {
            EXPECT_TRUE(c.sense.empty());
        }
    }
}

// The unit attentions a target gives a new session of its own are the
// login's (tgt's power-on 06-29:00 of a new nexus, the kernel's target's
// 06-3F:0E); any other one at login is the drive's, and its first command
// that a unit attention stops gets it, as it would at the drive.
TEST_F(IscsiOnTgt, TheLoginTakesTheTargetsOwnUnitAttentionsAndHandsOnTheDrives) {
    std::string why;
    ASSERT_TRUE(tgt_.start({{kTapes, 4}}, why)) << why;
    Relay relay;
    AttentionAtLogin attentions({{2, {0x3F, 0x0E}}, {3, {0x28, 0x00}}, {4, {0x29, 0x03}}});
    relay.setEdit(std::ref(attentions));
    ASSERT_TRUE(relay.start(tgt_.port()));
    ASSERT_NO_FATAL_FAILURE(open("iscsi://127.0.0.1:" + std::to_string(relay.port()) + "/" + kTapes));
    struct Case {
        uint8_t id;
        const char* atLogin;
        const char* firstTur;  // "": GOOD
    } cases[] = {
        {1, "tgt's own power-on, 06-29:00", ""},
        {2, "reported LUNs data has changed, 06-3F:0E", ""},
        {3, "a cartridge loaded, 06-28:00", "06-28:00"},
        {4, "a reset someone sent, 06-29:03", "06-29:03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atLogin);
        const std::string id = std::to_string(c.id);
        EXPECT_EQ(run(inquiry(0, c.id), "inquiry " + id).aspiStatus, kDone);  // passes a unit attention
        const ScsiCompletion first = run(tur(0, c.id), "first tur " + id);
        if (*c.firstTur) {
            EXPECT_EQ(first.aspiStatus, kError);
            EXPECT_EQ(first.targetStatus, kTargetCheckCondition);
            EXPECT_EQ(summary(first), c.firstTur);
        } else {
            EXPECT_EQ(first.aspiStatus, kDone) << summary(first);
        }
        EXPECT_EQ(run(tur(0, c.id), "second tur " + id).aspiStatus, kDone);
    }
    transport_->shutdown();
}

// A LUN reset is answered while another LUN leaves a command unanswered,
// and leaves that command alone; a reset of that LUN ends it.  The unit
// attention each reset leaves reaches the program.
TEST_F(IscsiOnTgt, AResetIsAnsweredWhileAnotherLunLeavesACommandUnanswered) {
    std::string why;
    ASSERT_TRUE(tgt_.start({{kTapes, 2}}, why)) << why;
    Relay relay;
    UnansweredCommand unanswered;
    relay.setEdit(std::ref(unanswered));
    ASSERT_TRUE(relay.start(tgt_.port()));
    ASSERT_NO_FATAL_FAILURE(open("iscsi://127.0.0.1:" + std::to_string(relay.port()) + "/" + kTapes));
    for (uint8_t id : {1, 2}) EXPECT_EQ(run(tur(0, id), "answered " + std::to_string(id)).aspiStatus, kDone);
    unanswered.arm(2);
    transport_->submit(tur(0, 2), done_.expect("unanswered"));
    ASSERT_TRUE(waitDispatched(2, 1));
    transport_->resetDevice(0, 1, done_.expect("reset 1"));
    auto reset = done_.wait("reset 1");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->aspiStatus, kDone);
    EXPECT_EQ(done_.count("unanswered"), 0u);
    EXPECT_EQ(summary(run(tur(0, 1), "after reset 1")), "06-29:00");
    EXPECT_EQ(run(tur(0, 1), "lun 1 again").aspiStatus, kDone);
    EXPECT_EQ(done_.count("unanswered"), 0u);

    transport_->resetDevice(0, 2, done_.expect("reset 2"));
    reset = done_.wait("reset 2");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->aspiStatus, kDone);
    auto c = done_.wait("unanswered");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kAborted) << summary(*c);
    EXPECT_EQ(summary(run(tur(0, 2), "after reset 2")), "06-29:00");
    EXPECT_TRUE(lines().empty()) << lines()[0];
    transport_->shutdown();
}

TEST_F(IscsiOnTgt, DrivesWorkInParallelAndAResetWaitsForTheSendQueue) {
    ASSERT_NO_FATAL_FAILURE(boot());
    run(tur(0, 1), "clear ua 1");
    run(tur(0, 2), "clear ua 2");
    // A burst of WRITE BUFFERs to both tapes, a reset of one right behind
    // it: the reset goes out only after the data has, and the session lives.
    // Those of the reset LUN still in flight then end aborted; the other
    // LUN's all end as tgt answers them.
    for (int i = 0; i < 6; ++i) {
        transport_->submit(writeBuffer(0, 1), done_.expect("wb1-" + std::to_string(i)));
        transport_->submit(writeBuffer(0, 2), done_.expect("wb2-" + std::to_string(i)));
    }
    transport_->resetDevice(0, 2, done_.expect("reset 2"));
    for (int i = 0; i < 6; ++i) {
        auto c = done_.wait("wb1-" + std::to_string(i));
        ASSERT_TRUE(c);
        EXPECT_EQ(summary(*c), "05-20:00") << i;
        c = done_.wait("wb2-" + std::to_string(i));
        ASSERT_TRUE(c);
        if (c->aspiStatus != kAborted) {
            EXPECT_EQ(summary(*c), "05-20:00") << i;
        }
    }
    auto reset = done_.wait("reset 2");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->aspiStatus, kDone);
    // The reset reached LUN 2 only.
    EXPECT_EQ(summary(run(tur(0, 2), "after reset 2")), "06-29:00");
    EXPECT_EQ(run(tur(0, 1), "lun 1 untouched").aspiStatus, kDone);
    // A reset of an ID without a LUN has no device.
    transport_->resetDevice(0, 5, done_.expect("reset 5"));
    auto c = done_.wait("reset 5");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kNoDevice);
    EXPECT_TRUE(lines().empty()) << lines()[0];
}

TEST_F(IscsiOnTgt, EveryUrlIsOneAdapterInTheOrderGiven) {
    ASSERT_NO_FATAL_FAILURE(boot({{kMore, 3}, {kTapes, 1}}));
    ASSERT_EQ(transport_->adapterCount(), 2);
    EXPECT_EQ(run(inquiry(0, 3), "first target, lun 3").aspiStatus, kDone);
    EXPECT_EQ(run(inquiry(1, 3), "second target, lun 3").aspiStatus, kNoDevice);
    EXPECT_EQ(run(inquiry(1, 1), "second target, lun 1").aspiStatus, kDone);
}

TEST_F(IscsiOnTgt, AWithdrawnCommandNeverCompletes) {
    ASSERT_NO_FATAL_FAILURE(boot());
    run(tur(0, 1), "clear ua");
    EXPECT_TRUE(transport_->withdraw(0, 2));  // nothing outstanding there
    tgt_.freeze();
    transport_->submit(tur(0, 1), done_.expect("withdrawn"));
    ASSERT_TRUE(waitDispatched(1, 2));
    EXPECT_FALSE(transport_->withdraw(0, 1));
    tgt_.thaw();
    EXPECT_EQ(run(tur(0, 1), "next").aspiStatus, kDone);  // answered after the withdrawn one
    EXPECT_EQ(done_.count("withdrawn"), 0u);
}

TEST_F(IscsiOnTgt, ATargetThatDiesEndsEveryRequestInsteadOfHanging) {
    ASSERT_NO_FATAL_FAILURE(boot());
    run(tur(0, 1), "clear ua");
    tgt_.freeze();  // a command goes out and is never answered...
    transport_->submit(writeBuffer(0, 1), done_.expect("outstanding"));
    ASSERT_TRUE(waitDispatched(1, 2));
    tgt_.killNow();  // ...and the target dies under it
    const auto t0 = std::chrono::steady_clock::now();
    auto c = done_.wait("outstanding");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->aspiStatus, kError);
    EXPECT_EQ(c->hostStatus, kHostBusFree);
    // Logging in again fails: every later request ends at once.
    for (uint8_t id : {1, 2, 0}) {
        const ScsiCompletion later = run(inquiry(0, id), "later " + std::to_string(id));
        EXPECT_TRUE(later.aspiStatus == kNoDevice || later.aspiStatus == kError) << int(later.aspiStatus);
    }
    transport_->resetDevice(0, 1, done_.expect("reset"));
    ASSERT_TRUE(done_.wait("reset"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    const auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_NE(l[0].find("the iSCSI session was lost"), std::string::npos) << l[0];
    EXPECT_NE(l.back().find("cannot log in again"), std::string::npos) << l.back();
}

// The end of the stream under a command is found by a read that returns
// nothing, with no error on the socket: libiscsi cancels the session's tasks
// then and fails only on a later call.  Those cancellations are the lost
// session's, not a LUN reset's.
TEST_F(IscsiOnTgt, AConnectionClosedUnderACommandEndsItAsALostSession) {
    std::string why;
    ASSERT_TRUE(tgt_.start({{kTapes, 2}}, why)) << why;
    Relay relay;
    ASSERT_TRUE(relay.start(tgt_.port()));
    ASSERT_NO_FATAL_FAILURE(open("iscsi://127.0.0.1:" + std::to_string(relay.port()) + "/" + kTapes));
    run(tur(0, 1), "clear ua");
    relay.hold();
    transport_->submit(tur(0, 1), done_.expect("outstanding"));
    transport_->submit(tur(0, 2), done_.expect("other lun"));
    ASSERT_TRUE(waitDispatched(2, 1));
    ASSERT_TRUE(relay.waitHeld(2 * 48));  // both commands' headers
    relay.cut();
    for (const char* name : {"outstanding", "other lun"}) {
        auto c = done_.wait(name);
        ASSERT_TRUE(c) << name;
        EXPECT_EQ(c->aspiStatus, kError) << name;
        EXPECT_EQ(c->hostStatus, kHostBusFree) << name;
    }
    transport_->shutdown();
    const auto l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_NE(l[0].find("the iSCSI session was lost"), std::string::npos) << l[0];
}

// CHAP through libiscsi's own calls, from the URL or from the settings (the
// CHAP file and the environment): the right credentials log in; refused
// ones are one line naming the target, tried once, and leave the adapter
// without devices; the password is in nothing the transport shows.
TEST_F(IscsiOnTgt, ChapCredentialsLogInAndRefusedOnesAreOneLine) {
    std::string why;
    ASSERT_TRUE(tgt_.start({{kTapes, 1}}, why, true)) << why;
    const std::string secret = "s3cret-Zq7-initiator", targetSecret = "s3cret-Zq7-target";
    ASSERT_TRUE(tgt_.account("quser", secret));
    const std::string plain = tgt_.url(kTapes);
    const std::string hostPath = plain.substr(std::string("iscsi://").size());
    const std::string withUser = "iscsi://quser@" + hostPath;
    struct Case {
        const char* name;
        std::string url;
        iscsi::ChapCredentials settings;
        bool mutual;       // the target answers with tgtuser
        std::string line;  // empty: logged in
    } cases[] = {
        {"the password in the URL", "iscsi://quser%" + secret + "@" + hostPath, {}, false, ""},
        {"the password from the settings", plain, {"quser", secret, "", ""}, false, ""},
        {"the user in the URL, the password from the settings", withUser, {"other", secret, "", ""}, false, ""},
        {"a wrong password",
         "iscsi://quser%wrong-" + secret + "@" + hostPath,
         {},
         false,
         "quenda: " + withUser +
             ": authentication failed (the target refused the CHAP user name \"quser\" or its password); its SCSI "
             "IDs "
             "have no device"},
        {"no credentials",
         plain,
         {},
         false,
         "quenda: " + plain +
             ": authentication failed (the target asks for CHAP, and no CHAP user name and password were given); "
             "its "
             "SCSI IDs have no device"},
        {"mutual CHAP", withUser, {"", secret, "tgtuser", targetSecret}, true, ""},
        {"mutual CHAP, the target's password wrong",
         withUser,
         {"", secret, "tgtuser", "wrong-" + targetSecret},
         true,
         // A user name alone before the "@" may be a password: it is not shown.
         "quenda: iscsi://***@" + hostPath +
             ": authentication failed (the target did not prove itself with the target user name and password of "
             "mutual CHAP); its SCSI IDs have no device"},
    };
    bool outgoing = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mutual && !outgoing) {
            ASSERT_TRUE(tgt_.account("tgtuser", targetSecret, true));
            outgoing = true;
        }
        {
            std::lock_guard l(linesMutex_);
            lines_.clear();
        }
        const size_t connectionsBefore = countOf(tgt_.log(), "accept_connection(");
        ASSERT_NO_FATAL_FAILURE(open(c.url, c.settings));
        const bool in = c.line.empty();
        EXPECT_EQ(run(inquiry(0, 1), c.name).aspiStatus, in ? kDone : kNoDevice);
        EXPECT_EQ(transport_->foundDevices().size(), in ? 2u : 0u);
        EXPECT_EQ(transport_->adapterInfo(0).adapterId, "iSCSI 127.0.0.1 ");
        const auto l = lines();
        if (in) {
            EXPECT_TRUE(l.empty()) << l[0];
        } else {
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0], c.line);
            // Refused credentials are not offered again.
            EXPECT_EQ(countOf(tgt_.log(), "accept_connection(") - connectionsBefore, 1u);
        }
        for (const auto& d : transport_->foundDevices())
            EXPECT_EQ(d.where.find("Zq7"), std::string::npos) << d.where;
        transport_->shutdown();
    }
}

TEST(IscsiLogin, ATargetThatCannotBeReachedHasNoDevicesAndIsToldOnce) {
    const int port = freeLoopbackPort();  // nobody listens there
    iscsi::IscsiSettings s;
    s.initiator = "iqn.2026-12.local.quenda:test";
    s.retryPauseMs = 10;
    std::vector<std::string> lines;
    s.report = [&](const std::string& line) { lines.push_back(line); };
    std::string error;
    const std::string url = "iscsi://127.0.0.1:" + std::to_string(port) + "/iqn.x";
    auto t = iscsi::makeIscsiTransport(url, s, error);
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(t->adapterCount(), 1);
    Completions done;
    t->submit(inquiry(0, 1), done.expect("inquiry"));
    t->resetDevice(0, 1, done.expect("reset"));
    for (const char* name : {"inquiry", "reset"}) {
        auto c = done.wait(name);
        ASSERT_TRUE(c) << name;
        EXPECT_EQ(c->aspiStatus, kNoDevice) << name;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(url), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("cannot log in"), std::string::npos) << lines[0];
    t->shutdown();

    EXPECT_FALSE(iscsi::makeIscsiTransport("iscsi://127.0.0.1", s, error));
    EXPECT_NE(error.find("names no target"), std::string::npos) << error;
}

TEST_F(IscsiOnTgt, AnUnknownTargetNameCannotLogIn) {
    std::string why;
    ASSERT_TRUE(tgt_.start({{kTapes, 1}}, why)) << why;
    open(tgt_.url("iqn.2026-12.local.quenda:nobody"));
    EXPECT_EQ(run(inquiry(0, 1), "inquiry").aspiStatus, kNoDevice);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("cannot log in"), std::string::npos) << lines()[0];
}

}  // namespace

#endif  // QUENDA_HAVE_ISCSI
