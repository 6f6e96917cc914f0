// SPDX-License-Identifier: MIT
// quenda-vdrive: virtual DDS tape drives on the kernel's SCSI target.  Each
// device is a user-space backstore of the target (target_core_user); the
// drive model of the simulated bus answers its commands.
//
//   quenda-vdrive [--config=FILE] [--no-latency] [--log] [BACKSTORE=DESCRIPTION]...
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "model_device.h"
#include "ring.h"
#include "uio.h"

namespace {

// Turns the arguments into a list of devices, opens each one and serves them all from a single
// thread until a stop signal or a failure. For each device a UioPort supplies the shared memory, a
// RingServer works the ring in it and a ModelDevice decides the answers. Each pass of the loop
// services the rings, tells the kernel when a tail moved, and sleeps in poll until the next answer
// is due, a notification comes or the presence check is near. One failing device ends the whole
// process, not just its own service.
constexpr const char* kUsage =
    "usage: quenda-vdrive [--config=FILE] [--no-latency] [--log] [BACKSTORE=DESCRIPTION]...";

constexpr const char* kOptionList[] = {
    "  BACKSTORE=DESCRIPTION  one device: user_N/NAME (or NAME, or /dev/uioN) served as",
    "                         the drive a --drive=DESCRIPTION of quenda describes",
    "  --config=FILE          devices from FILE, one BACKSTORE=DESCRIPTION a line",
    "  --no-latency           answer at once, not after the time the drive takes",
    "  --log                  one line on standard error per command",
    "  --version              the program's name and version",
    "  --help                 this list",
};

// Usage errors end with 2, as do failures of signalfd and poll, which also go through bad().
// Failures tied to a device end with 1, so a calling script can tell the two apart.
constexpr int kExitUsage = 2;
constexpr int kExitServe = 1;
constexpr int64_t kPresenceCheckMs = 1000;  // how often a device's registration is looked at
constexpr int64_t kFilePollMs = 10;         // a ring in an ordinary file has no notifications

int bad(const std::string& why) {
    std::fprintf(stderr, "quenda-vdrive: %s\n", why.c_str());
    return kExitUsage;
}

// Whole milliseconds of a clock that does not jump when the time of day is set, so due times stay
// valid. 12 s and 345678901 ns give 12345.
int64_t monotonicMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Members are destroyed in reverse order: the server goes before the device it refers to and
// before the port whose memory it works on. Keep that order when adding members.
struct Served {
    vdrive::DeviceConfig config;
    vdrive::UioLocation where;
    vdrive::UioPort port;
    std::unique_ptr<vdrive::ModelDevice> device;
    std::unique_ptr<vdrive::RingServer> server;

    std::string label() const { return config.backstore + " (" + where.node + ")"; }
};

int fault(const Served& s, const std::string& why) {
    std::fprintf(stderr, "quenda-vdrive: %s: %s\n", s.label().c_str(), why.c_str());
    return kExitServe;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<vdrive::DeviceConfig> configs;
    bool latency = true, log = false;
    // Arguments are handled strictly from left to right, so a bad one before --help is reported
    // and the help is not printed. Devices from files and from the command line go into the same
    // list in the order given.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s\n\nOptions:\n", kUsage);
            for (const char* line : kOptionList) std::printf("%s\n", line);
            std::printf("\nThe whole manual: man quenda-vdrive\n");
            return 0;
        }
        if (arg == "--version") {
            std::printf("quenda-vdrive %s\n", QUENDA_PACKAGE_VERSION);
            return 0;
        }
        std::string error;
        // rfind with position 0 can only match at the start, which makes it a prefix test; 9 is
        // the length of "--config=".
        if (arg.rfind("--config=", 0) == 0) {
            if (!vdrive::readConfigFile(arg.substr(9), configs, error)) return bad(error);
        } else if (arg == "--config") {
            if (i + 1 >= argc) return bad("--config needs a file (" + std::string(kUsage) + ")");
            if (!vdrive::readConfigFile(argv[++i], configs, error)) return bad(error);
        } else if (arg == "--no-latency") {
            latency = false;
        } else if (arg == "--log") {
            log = true;
        } else if (arg.rfind("-", 0) == 0) {
            // Reached only after the known options, so a device text that begins with '-' is taken
            // for an unknown option.
            return bad("unknown option " + arg + " (" + kUsage + ")");
        } else {
            vdrive::DeviceConfig d;
            if (!vdrive::parseDevice(arg, d, error)) return bad(error);
            configs.push_back(std::move(d));
        }
    }
    if (configs.empty()) return bad(std::string("no device to serve (") + kUsage + ")");
    std::string error;
    // Runs once all arguments are read, so a backstore named both in a file and on the command
    // line is caught too.
    if (!vdrive::checkDistinct(configs, error)) return bad(error);

    // SIGINT and SIGTERM end the service; they arrive through a descriptor
    // that is polled with the devices.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    // Blocking comes before signalfd: an unblocked SIGTERM would still take its default action and
    // kill the process with commands unanswered.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) return bad(std::string("signalfd: ") + std::strerror(errno));
    // With SIGPIPE ignored, a log line written to a closed pipe fails with an error instead of
    // ending the service.
    signal(SIGPIPE, SIG_IGN);

    const char* rootEnv = std::getenv("QUENDA_VDRIVE_ROOT");
    const std::string root = rootEnv ? rootEnv : "";
    // The devices see time as milliseconds since this moment, not the raw clock value.
    const int64_t start = monotonicMs();
    std::vector<std::unique_ptr<Served>> served;
    for (vdrive::DeviceConfig& c : configs) {
        auto s = std::make_unique<Served>();
        // The configuration moves in first because findUio() and label() read it from s; c must
        // not be used after this.
        s->config = std::move(c);
        if (!vdrive::findUio(s->config.backstore, root, s->where, error)) {
            std::fprintf(stderr, "quenda-vdrive: %s\n", error.c_str());
            return kExitServe;
        }
        if (!s->port.open(s->where, error)) return fault(*s, error);
        s->device = std::make_unique<vdrive::ModelDevice>(s->config.drive, latency, s->config.backstore,
                                                          log ? stderr : nullptr);
        // The constructor reads the mailbox at once, so the port has to be open by now. check()
        // then has to pass before service() may touch the ring.
        s->server = std::make_unique<vdrive::RingServer>(s->port.base(), s->port.size(), *s->device);
        if (std::string why = s->server->check(); !why.empty()) return fault(*s, "not a ring to serve: " + why);
        const auto& d = s->device->drive().desc();
        std::fprintf(stderr, "quenda-vdrive: %s: %s, %s %s %s\n", s->label().c_str(), s->where.name.c_str(),
                     trimmed(d.vendor).c_str(), trimmed(d.product).c_str(), trimmed(d.revision).c_str());
        served.push_back(std::move(s));
    }
    std::fprintf(stderr, "quenda-vdrive: serving %zu device%s\n", served.size(), served.size() == 1 ? "" : "s");
    std::fflush(stderr);

    int64_t lastPresence = monotonicMs();
    for (;;) {
        // One reading of the clock per pass: service() and nextDueMs() judge every ring against
        // the same time.
        const int64_t now = monotonicMs() - start;
        int64_t waitMs = kPresenceCheckMs;
        for (auto& s : served) {
            if (s->server->service(now) && !s->port.kick())
                return fault(*s, "the device was removed while it was served");
            if (!s->server->broken().empty()) return fault(*s, "the ring is broken: " + s->server->broken());
            // -1 means that no answer waits for its time and leaves waitMs alone. With dues of 40
            // and -1 the poll waits at most 40 ms; with none it waits kPresenceCheckMs.
            const int64_t due = s->server->nextDueMs(now);
            if (due >= 0 && due < waitMs) waitMs = due;
            if (s->port.pollFd() < 0 && waitMs > kFilePollMs) waitMs = kFilePollMs;
        }

        std::vector<pollfd> fds;
        // Slot 0 belongs to the signals. The devices with a descriptor follow in the order of
        // served, and the loop after the poll relies on that order to match results to devices.
        fds.push_back(pollfd{signals, POLLIN, 0});
        for (auto& s : served)
            if (s->port.pollFd() >= 0) fds.push_back(pollfd{s->port.pollFd(), POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), int(waitMs));
        // An interrupted poll is no failure: the revents are still zero, so the checks below find
        // nothing and the loop goes round again.
        if (n < 0 && errno != EINTR) return bad(std::string("poll: ") + std::strerror(errno));

        if (fds[0].revents) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == sizeof info) {
                // Every command gets its answer before the server goes, so
                // that the ring is left whole for the next one.
                for (auto& s : served)
                    if (s->server->release()) s->port.kick();
                std::fprintf(stderr, "quenda-vdrive: %s: stopped\n", strsignal(int(info.ssi_signo)));
                return 0;
            }
        }
        size_t f = 1;
        for (auto& s : served) {
            // Skips the same devices as the loop that filled fds; otherwise f would run out of
            // step and one device would get another's events.
            if (s->port.pollFd() < 0) continue;
            const short ev = fds[f++].revents;
            if (ev & (POLLERR | POLLHUP | POLLNVAL))
                return fault(*s, "the device was removed while it was served");
            if ((ev & POLLIN) && !s->port.takeEvent())
                return fault(*s, "the device was removed while it was served");
        }
        // poll can return far more often than once a second under load, so the elapsed time is
        // measured here and not inferred from the timeout.
        if (monotonicMs() - lastPresence >= kPresenceCheckMs) {
            lastPresence = monotonicMs();
            for (auto& s : served)
                if (!s->port.stillThere()) return fault(*s, "the device was removed while it was served");
        }
    }
}
