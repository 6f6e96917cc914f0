// SPDX-License-Identifier: MIT
// The SCSI generic transport: one worker thread per device for its commands
// and one for its resets (SG_SCSI_RESET blocks until the device is reset),
// so that a reset never waits behind a command that hangs.  Commands go
// through the asynchronous interface of the sg driver (the header written to
// the node, its answer polled for and read back), so that every wait can be
// ended: a worker's at shutdown, through the transport's wake-up
// descriptor, the caller's own at a signal or Ctrl-C.  A command whose wait
// ended is left to the kernel: its node is closed (never given another
// command), and the kernel ends the command in its own time (at the latest
// at its time-out) and drops its answer without touching this process's
// memory.  The drive may still be busy with it when the run has ended.
#include "platform/aspi/sg/sg_transport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace plat::aspi::sg {
namespace {

#ifdef SG_SCSI_RESET_NO_ESCALATE
constexpr int kResetNoEscalate = SG_SCSI_RESET_NO_ESCALATE;
#else
constexpr int kResetNoEscalate = 0x100;
#endif

class LinuxSgDevices final : public SgDevices {
public:
    LinuxSgDevices(std::string sysRoot, std::string devRoot)
        : sys_(std::move(sysRoot)), dev_(std::move(devRoot)) {}
    SgTopology scan() override { return scanSysfs(sys_); }
    int open(const std::string& node) override {
        const int fd = ::open(path(node).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -errno;
        // Each read takes the answer of its own command (by its pack_id),
        // not whichever ended first: the caller's thread and a worker may
        // have a command each on the node.
        int one = 1;
        ::ioctl(fd, SG_SET_FORCE_PACK_ID, &one);
        return fd;
    }
    int io(int fd, sg_io_hdr_t& hdr, const SgWait& wait) override {
        static std::atomic<uint32_t> packIds{0};
        hdr.pack_id = static_cast<int>(++packIds & 0x3FFFFFFFu);
        ssize_t n = 0;
        do n = ::write(fd, &hdr, sizeof hdr);
        while (n < 0 && errno == EINTR);
        if (n < 0) return -errno;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wait.wakeFd, POLLIN, 0}};
        const nfds_t count = wait.wakeFd >= 0 ? 2 : 1;
        for (;;) {
            fds[0].revents = fds[1].revents = 0;
            const int r = ::poll(fds, count, wait.checkMs);
            if (r < 0 && errno != EINTR) return -errno;
            // The answer, or the node going away (read then tells which).
            if (fds[0].revents != 0) {
                do n = ::read(fd, &hdr, sizeof hdr);
                while (n < 0 && errno == EINTR);
                if (n == static_cast<ssize_t>(sizeof hdr)) return 0;
                if (n >= 0) return -EIO;
                // Another command's answer woke the poll: this one's comes
                // later, the other's reader takes that one meanwhile.
                if (errno != EAGAIN) return -errno;
                ::poll(nullptr, 0, 1);
                continue;
            }
            if (fds[1].revents != 0) return kAbandoned;
            if (wait.checkMs >= 0 && wait.stillWanted && !wait.stillWanted()) return kAbandoned;
        }
    }
    int resetDevice(int fd) override {
        int what = SG_SCSI_RESET_DEVICE | kResetNoEscalate;
        return ::ioctl(fd, SG_SCSI_RESET, &what) < 0 ? -errno : 0;
    }
    void close(int fd) override { ::close(fd); }
    std::string path(const std::string& node) override { return dev_ + "/" + node; }
    std::string accessHint(const std::string& node) override {
        struct stat st {};
        if (::stat(path(node).c_str(), &st) == 0 && st.st_gid != 0) {
            struct group gr {};
            struct group* found = nullptr;
            std::vector<char> buf(4096);
            if (getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &found) == 0 && found)
                return std::string("membership of group \"") + found->gr_name + "\"";
        }
        return "running as root";
    }

private:
    std::string sys_, dev_;
};

uint32_t keyOf(uint8_t adapter, uint8_t target, uint8_t lun) {
    return uint32_t(adapter) << 16 | uint32_t(target) << 8 | lun;
}
constexpr uint32_t kResetLane = 1u << 24;
constexpr uint8_t kInquiryBytes = 96;
// How long the workers get to end once their commands are given up.
constexpr int64_t kGiveUpMs = 100;

struct OpenNode {
    std::shared_ptr<SgDevices> devices;
    std::string name;
    uint32_t key = 0;
    int fd = -1;
    bool abandoned = false;  // a command of it was left to the kernel
    ~OpenNode() {
        if (fd >= 0) devices->close(fd);
    }
};

struct Job {
    bool reset = false;
    ScsiRequest request;
    SgBuffers buffers;
    sg_io_hdr_t hdr{};
    CompletionFn done;
    std::shared_ptr<OpenNode> node;
    bool withdrawn = false;
};

struct Lane {
    uint8_t adapter = 0, target = 0;
    std::condition_variable work;
    std::deque<std::shared_ptr<Job>> queue;
    std::shared_ptr<Job> running;  // in the kernel
    bool delivering = false;       // its done is being called
    bool finished = false;
    std::thread thread;
};

// What the workers share with the transport; kept alive by every worker, so
// that one left behind in the kernel at shutdown finds it still there.
struct Shared {
    Shared() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Shared() {
        if (wake >= 0) ::close(wake);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    std::mutex mutex;
    std::condition_variable settled;
    bool stopping = false;
    // Readable once the commands still in the kernel are given up.
    int wake = -1;
    std::shared_ptr<SgDevices> devices;
    std::map<uint32_t, std::shared_ptr<OpenNode>> nodes;
    std::vector<std::string> messages;
    std::vector<TransportFailure> failures;
    std::set<std::string> reported;

    bool noteOnce(const std::string& tag, const std::string& line) {
        if (!reported.insert(tag).second) return false;
        messages.push_back(line);
        return true;
    }
};

ScsiCompletion execute(Shared& s, Job& job) {
    if (job.reset) {
        const int r = s.devices->resetDevice(job.node->fd);
        if (r == 0) return statusOnly(kDone);
        if (r == -ENODEV || r == -ENXIO) return statusOnly(kNoDevice);
        if (r == -EACCES || r == -EPERM) {
            std::lock_guard lock(s.mutex);
            s.noteOnce("reset", "quenda: " + s.devices->path(job.node->name) +
                                    ": a device reset needs the capabilities CAP_SYS_ADMIN and "
                                    "CAP_SYS_RAWIO (running as root); the drives were not reset");
        }
        return statusOnly(kError);
    }
    SgWait wait;
    wait.wakeFd = s.wake;
    const int r = s.devices->io(job.node->fd, job.hdr, wait);
    if (r == kAbandoned) {
        std::lock_guard lock(s.mutex);
        job.node->abandoned = true;
        return statusOnly(kAborted);
    }
    if (r < 0) return completeSgError(-r);
    return completeSgIo(job.request, job.hdr, job.buffers);
}

void runLane(std::shared_ptr<Shared> s, std::shared_ptr<Lane> lane) {
    blockSignalsInThisThread();
    std::unique_lock lock(s->mutex);
    for (;;) {
        lane->work.wait(lock, [&] { return s->stopping || !lane->queue.empty(); });
        if (s->stopping) break;
        std::shared_ptr<Job> job = lane->queue.front();
        lane->queue.pop_front();
        lane->running = job;
        lock.unlock();
        ScsiCompletion c = execute(*s, *job);
        lock.lock();
        lane->running.reset();
        if (c.aspiStatus == kNoDevice || job->node->abandoned) {
            // The device went away, or its node has a command left in it:
            // the next request looks for it again.
            auto it = s->nodes.find(job->node->key);
            if (it != s->nodes.end() && it->second == job->node) s->nodes.erase(it);
        }
        if (!job->withdrawn && !s->stopping) {
            lane->delivering = true;
            lock.unlock();
            job->done(std::move(c));
            job.reset();
            lock.lock();
            lane->delivering = false;
        }
        s->settled.notify_all();
    }
    lane->finished = true;
    s->settled.notify_all();
}

class SgTransport final : public Transport {
public:
    SgTransport(std::shared_ptr<SgDevices> devices, ReportFn report, int64_t graceMs,
                std::function<bool()> hurried, FailureFn failed, std::function<void()> interrupted)
        : s_(std::make_shared<Shared>()),
          report_(std::move(report)),
          failed_(std::move(failed)),
          graceMs_(graceMs),
          hurried_(std::move(hurried)),
          interrupted_(std::move(interrupted)) {
        s_->devices = std::move(devices);
        topology_ = s_->devices->scan();
        layout_ = placeDevices(topology_);
        hosts_ = layout_.adapters;
        if (!reached() && failed_) {
            TransportFailure f;
            f.kind = "not reached";
            f.reason = topology_.hosts.empty() ? "no SCSI host" : "no SCSI generic driver";
            f.detail = sg::nothingFoundHint(topology_, layout_);
            if (f.detail.rfind("quenda: ", 0) == 0) f.detail.erase(0, 8);
            failed_(f);
        }
    }
    ~SgTransport() override { shutdown(); }

    int adapterCount() override { return static_cast<int>(hosts_.size()); }

    AdapterInfo adapterInfo(int adapter) override {
        AdapterInfo info;
        info.scsiId = 7;
        info.managerId = kLinuxManagerId;
        if (adapter >= 0 && adapter < adapterCount())
            info.adapterId = adapterIdentification(hosts_[static_cast<size_t>(adapter)].procName);
        return info;
    }

    void submit(ScsiRequest request, CompletionFn done) override {
        if (shut_) return;
        if (request.adapter >= hosts_.size()) return done(statusOnly(kInvalidAdapter));
        auto job = std::make_shared<Job>();
        job->request = std::move(request);
        const uint8_t prepared = prepareSgIo(job->request, job->buffers, job->hdr);
        if (prepared != kPending) return done(statusOnly(prepared));
        const ScsiRequest& r = job->request;
        enqueue(job, keyOf(r.adapter, r.target, r.lun), std::move(done));
    }

    void resetDevice(uint8_t adapter, uint8_t target, CompletionFn done) override {
        if (shut_) return;
        if (adapter >= hosts_.size()) return done(statusOnly(kInvalidAdapter));
        auto job = std::make_shared<Job>();
        job->reset = true;
        job->request.adapter = adapter;
        job->request.target = target;
        enqueue(job, keyOf(adapter, target, 0), std::move(done));
    }

    bool withdraw(uint8_t adapter, uint8_t target) override {
        bool idle = true;
        {
            std::lock_guard lock(s_->mutex);
            for (auto& [key, lane] : lanes_) {
                if (lane->adapter != adapter || lane->target != target) continue;
                lane->queue.clear();
                if (lane->running) {
                    lane->running->withdrawn = true;
                    idle = false;
                }
                if (lane->delivering) idle = false;
            }
        }
        flush();
        return idle;
    }

    std::vector<FoundDevice> foundDevices() override {
        std::vector<FoundDevice> found;
        for (const SgPlaced& p : layout_.presented) {
            FoundDevice d = describe(p);
            d.target = p.target;
            readInquiry(p, d);
            found.push_back(std::move(d));
        }
        for (const SgPlaced& p : layout_.leftOut) found.push_back(describe(p));
        flush();
        return found;
    }

    std::string nothingFoundHint() override { return sg::nothingFoundHint(topology_, layout_); }
    bool reached() override { return !topology_.hosts.empty() && topology_.genericDriver; }

    std::string knownSerial(int adapter, int target) override {
        for (const SgPlaced& p : layout_.presented) {
            if (p.adapter != adapter || p.target != target) continue;
            if (!p.node.serial.empty()) return p.node.serial;
            auto it = serials_.find(p.node.name);
            return it == serials_.end() ? std::string() : it->second;
        }
        return {};
    }

    void shutdown() override {
        if (shut_) return;
        shut_ = true;
        std::unique_lock lock(s_->mutex);
        s_->stopping = true;
        for (auto& [key, lane] : lanes_) {
            lane->queue.clear();
            lane->work.notify_all();
        }
        // Every worker ends at once unless its command is in the kernel...
        s_->settled.wait(lock, [&] {
            return std::all_of(lanes_.begin(), lanes_.end(),
                               [](auto& kv) { return kv.second->finished || kv.second->running; });
        });
        // ...where it is given a little time before it is left behind.
        const int64_t grace = hurried_ && hurried_() ? std::min(graceMs_, kHurriedGraceMs) : graceMs_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace);
        auto allFinished = [&] {
            return std::all_of(lanes_.begin(), lanes_.end(), [](auto& kv) { return kv.second->finished; });
        };
        s_->settled.wait_until(lock, deadline, allFinished);
        // Then the commands still in the kernel are given up: their workers
        // end at once; one that is still in the kernel after that (a reset
        // does not return before the device is reset) is left behind.
        if (!allFinished()) {
            const uint64_t one = 1;
            if (::write(s_->wake, &one, sizeof one) < 0) {
                // Without the wake-up the workers are left behind below.
            }
            s_->settled.wait_for(lock, std::chrono::milliseconds(kGiveUpMs), allFinished);
        }
        std::vector<std::shared_ptr<Lane>> lanes;
        for (auto& [key, lane] : lanes_) lanes.push_back(lane);
        std::vector<bool> finished;
        for (auto& lane : lanes) finished.push_back(lane->finished);
        lock.unlock();
        for (size_t i = 0; i < lanes.size(); ++i) {
            if (finished[i])
                lanes[i]->thread.join();
            else
                lanes[i]->thread.detach();
        }
        flush();
    }

private:
    FoundDevice describe(const SgPlaced& p) {
        const SgNode& n = p.node;
        FoundDevice d;
        d.adapter = p.adapter;
        d.where = "host " + std::to_string(n.address.host) + " " + std::to_string(n.address.host) + ":" +
                  std::to_string(n.address.channel) + ":" + std::to_string(n.address.target) + ":" +
                  std::to_string(n.address.lun);
        if (!n.name.empty()) d.nodes = s_->devices->path(n.name);
        if (!n.tapeNode.empty()) d.nodes += (d.nodes.empty() ? "" : " ") + s_->devices->path(n.tapeNode);
        d.vendor = n.vendor;
        d.product = n.model;
        d.revision = n.revision;
        d.leftOut = p.leftOut;
        return d;
    }

    // One request of the transport's own (not the program's) on an open
    // node, waited for here until it answers or interrupted throws: then the
    // command is left to the kernel, its node closed once nothing else holds
    // it, and the exception goes on.
    ScsiCompletion ask(const std::shared_ptr<OpenNode>& node, const std::vector<uint8_t>& cdb, uint32_t length) {
        ScsiRequest r;
        r.cdb = cdb;
        r.direction = Direction::In;
        r.dataLength = length;
        SgBuffers buffers;
        sg_io_hdr_t hdr{};
        prepareSgIo(r, buffers, hdr);
        std::exception_ptr interruption;
        SgWait wait;
        if (interrupted_) {
            wait.checkMs = kInterruptCheckMs;
            wait.stillWanted = [&] {
                try {
                    interrupted_();
                } catch (...) {
                    interruption = std::current_exception();
                    return false;
                }
                return true;
            };
        }
        const int err = s_->devices->io(node->fd, hdr, wait);
        if (err == kAbandoned) {
            {
                std::lock_guard lock(s_->mutex);
                node->abandoned = true;
                auto it = s_->nodes.find(node->key);
                if (it != s_->nodes.end() && it->second == node) s_->nodes.erase(it);
            }
            if (interruption) std::rethrow_exception(interruption);
            return statusOnly(kAborted);
        }
        return err < 0 ? completeSgError(-err) : completeSgIo(r, hdr, buffers);
    }

    // The serial number: what sysfs keeps, else one INQUIRY for page 80h,
    // asked once per node.
    std::string serialOf(const SgPlaced& p, const std::shared_ptr<OpenNode>& node) {
        if (!p.node.serial.empty()) return p.node.serial;
        if (auto it = serials_.find(p.node.name); it != serials_.end()) return it->second;
        const ScsiCompletion c = ask(node, serialInquiryCdb(), kSerialPageBytes);
        std::string serial =
            c.aspiStatus == kDone ? serialOfVpdPage(c.dataIn.data(), c.dataIn.size()) : std::string();
        serials_[p.node.name] = serial;
        return serial;
    }

    // The device's own INQUIRY data, read now (what sysfs keeps is from the
    // kernel's scan, before any new firmware).  A device that cannot be
    // opened or does not answer keeps its place but is told as left out, as
    // the program would find no device there.
    void readInquiry(const SgPlaced& p, FoundDevice& d) {
        std::shared_ptr<OpenNode> node;
        {
            std::lock_guard lock(s_->mutex);
            node = nodeFor(keyOf(static_cast<uint8_t>(p.adapter), static_cast<uint8_t>(p.target), 0));
        }
        if (!node) {
            d.leftOut = s_->devices->path(p.node.name) + " cannot be opened";
            return;
        }
        const ScsiCompletion c = ask(node, {0x12, 0, 0, 0, kInquiryBytes, 0}, kInquiryBytes);
        if (c.aspiStatus != kDone || c.dataIn.size() < 36) {
            d.leftOut = "does not answer INQUIRY";
            return;
        }
        auto field = [&](size_t from, size_t length) {
            std::string text(c.dataIn.begin() + long(from), c.dataIn.begin() + long(from + length));
            while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
            return text;
        };
        d.vendor = field(8, 8);
        d.product = field(16, 16);
        d.revision = field(32, 4);
        d.inquiry = c.dataIn;
        d.serial = serialOf(p, node);
    }

    void enqueue(const std::shared_ptr<Job>& job, uint32_t key, CompletionFn done) {
        std::shared_ptr<OpenNode> node;
        {
            std::lock_guard lock(s_->mutex);
            node = nodeFor(key);
            if (node) {
                job->node = node;
                job->done = std::move(done);
                const uint32_t laneKey = job->reset ? key | kResetLane : key;
                auto& lane = lanes_[laneKey];
                if (!lane) {
                    lane = std::make_shared<Lane>();
                    lane->adapter = static_cast<uint8_t>(key >> 16);
                    lane->target = static_cast<uint8_t>(key >> 8);
                    lane->thread = std::thread(runLane, s_, lane);
                }
                lane->queue.push_back(job);
                lane->work.notify_one();
            }
        }
        flush();
        // done was handed to the job only when there is a node.
        if (!node) done(statusOnly(kNoDevice));  // NOLINT(bugprone-use-after-move)
    }

    // The open node of a device, opened on first use.  nullptr: no device
    // there, or its node cannot be opened (told once per node).
    std::shared_ptr<OpenNode> nodeFor(uint32_t key) {
        auto it = s_->nodes.find(key);
        if (it != s_->nodes.end()) return it->second;
        const uint8_t adapter = static_cast<uint8_t>(key >> 16);
        const int target = static_cast<int>((key >> 8) & 0xFF);
        const int lun = static_cast<int>(key & 0xFF);
        const int host = hosts_[adapter].number;
        const SgTopology topology = s_->devices->scan();
        for (const SgNode& n : topology.nodes) {
            const Hctl& a = n.address;
            if (a.host != host || a.channel != 0 || a.target != target || a.lun != lun) continue;
            if (!whyLeftOut(n).empty()) continue;  // not a tape drive: no device
            const int fd = s_->devices->open(n.name);
            if (fd < 0) {
                const std::string path = s_->devices->path(n.name);
                const std::string where = "SCSI ID " + std::to_string(target) + " of host adapter " +
                                          std::to_string(adapter + 1) + " is left out";
                const bool denied = fd == -EACCES || fd == -EPERM;
                const bool first =
                    denied ? s_->noteOnce(n.name, "quenda: " + path +
                                                      " cannot be opened: it needs read and write permission (" +
                                                      s_->devices->accessHint(n.name) + "); " + where)
                           : s_->noteOnce(n.name, "quenda: " + path + " cannot be opened (" + std::strerror(-fd) +
                                                      "); " + where);
                if (first) {
                    TransportFailure f;
                    f.kind = "cannot open";
                    f.adapter = adapter;
                    f.host = "host " + std::to_string(a.host) + " " + std::to_string(a.host) + ":" +
                             std::to_string(a.channel) + ":" + std::to_string(a.target) + ":" +
                             std::to_string(a.lun);
                    f.target = path;
                    f.reason = std::strerror(-fd);
                    if (denied)
                        f.detail = "it needs read and write permission (" + s_->devices->accessHint(n.name) + ")";
                    s_->failures.push_back(std::move(f));
                }
                return nullptr;
            }
            auto node = std::make_shared<OpenNode>();
            node->devices = s_->devices;
            node->name = n.name;
            node->key = key;
            node->fd = fd;
            s_->nodes[key] = node;
            return node;
        }
        return nullptr;
    }

    void flush() {
        std::vector<std::string> lines;
        std::vector<TransportFailure> failures;
        {
            std::lock_guard lock(s_->mutex);
            lines.swap(s_->messages);
            failures.swap(s_->failures);
        }
        if (report_)
            for (auto& l : lines) report_(l);
        if (failed_)
            for (auto& f : failures) failed_(f);
    }

    std::shared_ptr<Shared> s_;
    SgTopology topology_;
    SgLayout layout_;
    std::vector<SgHost> hosts_;
    std::map<uint32_t, std::shared_ptr<Lane>> lanes_;  // under s_->mutex
    std::map<std::string, std::string> serials_;       // node -> serial asked of the device
    ReportFn report_;
    FailureFn failed_;
    int64_t graceMs_;
    std::function<bool()> hurried_;
    std::function<void()> interrupted_;
    bool shut_ = false;
};

}  // namespace

std::shared_ptr<SgDevices> linuxSgDevices(std::string sysRoot, std::string devRoot) {
    return std::make_shared<LinuxSgDevices>(std::move(sysRoot), std::move(devRoot));
}

std::unique_ptr<Transport> makeSgTransport(std::shared_ptr<SgDevices> devices, ReportFn report,
                                           int64_t shutdownGraceMs, std::function<bool()> hurried,
                                           FailureFn failed, std::function<void()> interrupted) {
    return std::make_unique<SgTransport>(std::move(devices), std::move(report), shutdownGraceMs,
                                         std::move(hurried), std::move(failed), std::move(interrupted));
}

}  // namespace plat::aspi::sg
