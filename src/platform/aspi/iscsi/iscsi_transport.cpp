// SPDX-License-Identifier: MIT
// The iSCSI transport: one libiscsi context per target, each served by its
// own thread (a context is single-threaded), which takes requests through a
// queue, hands them to libiscsi and completes them from libiscsi's
// callbacks.  A session that breaks is logged in again a bounded number of
// times; when that fails every outstanding and every later request of the
// adapter ends at once instead of waiting.
#include "platform/aspi/iscsi/iscsi_transport.h"

// clang-format off
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
// clang-format on
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/aspi/iscsi/iscsi_translate.h"
#include "platform/aspi/transport_common.h"

namespace plat::aspi::iscsi {
namespace {

static_assert(int(XferDir::None) == SCSI_XFER_NONE && int(XferDir::Read) == SCSI_XFER_READ &&
              int(XferDir::Write) == SCSI_XFER_WRITE);
static_assert(int(HeaderDigest::None) == ISCSI_HEADER_DIGEST_NONE &&
              int(HeaderDigest::NoneCrc32c) == ISCSI_HEADER_DIGEST_NONE_CRC32C &&
              int(HeaderDigest::Crc32cNone) == ISCSI_HEADER_DIGEST_CRC32C_NONE &&
              int(HeaderDigest::Crc32c) == ISCSI_HEADER_DIGEST_CRC32C);
static_assert(int(kIscsiCancelled) == int(SCSI_STATUS_CANCELLED) && int(kIscsiError) == int(SCSI_STATUS_ERROR) &&
              int(kIscsiTimeout) == int(SCSI_STATUS_TIMEOUT) &&
              int(kIscsiCheckCondition) == int(SCSI_STATUS_CHECK_CONDITION));

constexpr int kPollMs = 200;           // also how often libiscsi looks at its time-outs
constexpr int kHangupsBeforeLoss = 3;  // poll errors that iscsi_service did not take as a failure
constexpr int kResetTimeoutSeconds = 10;
constexpr int kReadKeysBytes = 8;          // PERSISTENT RESERVE IN, READ KEYS: its header
constexpr int kLoginAttentionsAtMost = 4;  // unit attentions a LUN's login takes
constexpr int kAttentionWaitSeconds = 2;   // for the target's answer to the question for them
constexpr int kReportLunsBytes = 8 + 8 * 256;
constexpr int kInquiryBytes = 96;
constexpr int kLogoutWaitMs = 300;

// libiscsi's error text without the "\n" some of its messages end with.
std::string cleanError(const char* text) {
    std::string s = text ? text : "";
    for (;;) {
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\\n") == 0) {
            s.resize(s.size() - 2);
        } else if (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '.')) {
            s.pop_back();
        } else {
            break;
        }
    }
    return s.empty() ? "no reason given" : s;
}

// Why a login failed, in the user's words when it is about the credentials
// (refused is then set): libiscsi reports a target's authentication failure
// status, and a target that cannot prove itself for mutual CHAP.
std::string loginRefusal(const std::string& error, const ChapCredentials& chap, bool& refused) {
    refused = true;
    if (error.find("Authentication failure") != std::string::npos)
        return chap.user.empty() ? "the target asks for CHAP, and no CHAP user name and password were given"
                                 : "the target refused the CHAP user name " + shownUser(chap) + " or its password";
    if (error.find("CHAP") != std::string::npos)
        return "the target did not prove itself with the target user name and password of mutual CHAP";
    refused = false;
    return error;
}

// libiscsi keeps the credentials it is given in the context, and needs them
// only for the login: once that is over they are overwritten there (the
// context pads the empty text into the whole field).
void forgetCredentials(iscsi_context* ctx, const ChapCredentials& chap) {
    if (!chap.user.empty()) iscsi_set_initiator_username_pwd(ctx, chap.user.c_str(), "");
    if (!chap.targetUser.empty()) iscsi_set_target_username_pwd(ctx, chap.targetUser.c_str(), "");
}

// One step of a login (connect, login, a command, a text request) as
// libiscsi ends it.
struct Step {
    bool done = false;
    int status = 0;
    void* data = nullptr;
};
void stepDone(iscsi_context*, int status, void* commandData, void* privateData) {
    Step& step = *static_cast<Step*>(privateData);
    step.done = true;
    step.status = status;
    step.data = commandData;
}

// Serves ctx until step is done; false when the connection failed, the
// deadline passed or stop() says so (asked at every poll, a fifth of a
// second at most apart).  wakeFd, when not -1, ends a poll early.
bool serveStep(iscsi_context* ctx, Step& step, std::chrono::steady_clock::time_point deadline, int wakeFd,
               const std::function<bool()>& stop) {
    while (!step.done) {
        if (stop() || std::chrono::steady_clock::now() >= deadline) return false;
        const int fd = iscsi_get_fd(ctx);
        const short events = static_cast<short>(iscsi_which_events(ctx));
        pollfd fds[2] = {{events && fd >= 0 ? fd : -1, events, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, kPollMs);
        if (n < 0 && errno != EINTR) return false;
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            uint64_t count;
            [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
        }
        if (iscsi_service(ctx, n > 0 ? fds[0].revents : 0) < 0) return false;
    }
    return true;
}

// The names of the targets a portal lists (SendTargets, in a discovery
// session), or false and why.  Nothing but the login and the one text
// request reaches the portal.
bool discoverTargets(const IscsiUrl& portal, const IscsiSettings& settings, std::vector<std::string>& names,
                     std::string& why) {
    iscsi_context* ctx = iscsi_create_context(settings.initiator.c_str());
    if (!ctx) {
        why = "no iSCSI context for initiator " + settings.initiator;
        return false;
    }
    iscsi_set_session_type(ctx, ISCSI_SESSION_DISCOVERY);
    iscsi_set_header_digest(ctx, static_cast<iscsi_header_digest>(portal.headerDigest));
    iscsi_set_noautoreconnect(ctx, 1);
    iscsi_set_tcp_syncnt(ctx, 2);
    iscsi_set_timeout(ctx, settings.loginTimeoutSeconds);
    if (!portal.chap.user.empty())
        iscsi_set_initiator_username_pwd(ctx, portal.chap.user.c_str(), portal.chap.password.c_str());
    if (!portal.chap.targetUser.empty())
        iscsi_set_target_username_pwd(ctx, portal.chap.targetUser.c_str(), portal.chap.targetPassword.c_str());
    // Served here, with settings.interrupted asked at every poll: a portal
    // that stops answering does not hold a signal's end up.
    const auto stop = [&] {
        if (settings.interrupted) settings.interrupted();
        return false;
    };
    const auto deadline = [&] {
        return std::chrono::steady_clock::now() + std::chrono::seconds(settings.loginTimeoutSeconds + 1);
    };
    struct Listing {
        Step step;
        std::vector<std::string>* names;
    } listing{{}, &names};
    // libiscsi frees the list once its callback has returned; it holds the
    // targets last first.
    const iscsi_command_cb listed = [](iscsi_context*, int status, void* data, void* privateData) {
        Listing& l = *static_cast<Listing*>(privateData);
        l.step.done = true;
        l.step.status = status;
        l.step.data = data;
        const size_t before = l.names->size();
        for (auto* a = static_cast<iscsi_discovery_address*>(data); status == SCSI_STATUS_GOOD && a; a = a->next)
            if (a->target_name) l.names->emplace_back(a->target_name);
        std::reverse(l.names->begin() + long(before), l.names->end());
    };
    bool ok = false;
    try {
        Step connected, loggedIn;
        if (iscsi_connect_async(ctx, portal.portal().c_str(), stepDone, &connected) != 0 ||
            !serveStep(ctx, connected, deadline(), -1, stop) || connected.status != SCSI_STATUS_GOOD) {
            why = "no connection to " + portal.portal();
        } else if (iscsi_login_async(ctx, stepDone, &loggedIn) != 0 ||
                   !serveStep(ctx, loggedIn, deadline(), -1, stop) || loggedIn.status != SCSI_STATUS_GOOD) {
            forgetCredentials(ctx, portal.chap);
            bool refused = false;
            why = loggedIn.done ? loginRefusal(cleanError(iscsi_get_error(ctx)), portal.chap, refused)
                                : "the portal did not answer the login";
        } else if (iscsi_discovery_async(ctx, listed, &listing) != 0 ||
                   !serveStep(ctx, listing.step, deadline(), -1, stop) ||
                   listing.step.status != SCSI_STATUS_GOOD) {
            why = listing.step.done ? cleanError(iscsi_get_error(ctx)) : "the portal did not answer";
        } else {
            // A portal that lists nothing answers with no address at all.
            ok = true;
            forgetCredentials(ctx, portal.chap);
            Step out;
            if (iscsi_logout_async(ctx, stepDone, &out) == 0)
                serveStep(ctx, out, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogoutWaitMs),
                          -1, stop);
        }
    } catch (...) {
        forgetCredentials(ctx, portal.chap);
        iscsi_destroy_context(ctx);
        throw;
    }
    forgetCredentials(ctx, portal.chap);
    iscsi_destroy_context(ctx);
    return ok;
}

// A secret kept for the logins to come, and never in clear between them:
// XORed with a random pad of its own.
class SealedSecret {
public:
    // Takes clear, and wipes it.
    void seal(std::string& clear) {
        pad_.assign(clear.size(), 0);
        for (size_t got = 0; got < pad_.size();) {
            const ssize_t n = ::getrandom(pad_.data() + got, pad_.size() - got, 0);
            if (n > 0) got += size_t(n);
        }
        sealed_.resize(clear.size());
        for (size_t i = 0; i < clear.size(); ++i) sealed_[i] = uint8_t(clear[i]) ^ pad_[i];
        wipeText(clear);
    }
    // The secret in clear, for the caller to wipe once it has been handed on.
    std::string open() const {
        std::string clear;
        clear.reserve(sealed_.size());
        for (size_t i = 0; i < sealed_.size(); ++i) clear.push_back(char(sealed_[i] ^ pad_[i]));
        return clear;
    }

private:
    std::vector<uint8_t> pad_, sealed_;
};

class Adapter;

struct Job {
    bool reset = false;
    ScsiRequest request;
    IscsiTask desc;
    CompletionFn done;
    Adapter* owner = nullptr;
    bool withdrawn = false;  // under Adapter::mutex_
    // The service thread's own.
    scsi_task* task = nullptr;
    iscsi_data out{};
    bool finished = false;
};

class Adapter {
public:
    Adapter(IscsiUrl url, int index, const IscsiSettings& settings)
        : url_(std::move(url)), index_(index), settings_(settings) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The passwords are kept sealed for the logins (a lost session logs
        // in again); the settings' own copy is not needed at all.
        password_.seal(url_.chap.password);
        targetPassword_.seal(url_.chap.targetPassword);
        settings_.chap = ChapCredentials{};
    }
    ~Adapter() {
        stop();
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    const IscsiUrl& url() const { return url_; }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

    // interrupted is asked every tenth of a second while the login goes on;
    // it may throw to end the wait (a signal), and the adapter is then
    // stopped on its way out.
    void waitFirstLogin(const std::function<void()>& interrupted) {
        std::unique_lock lock(mutex_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return firstLoginDone_; })) {
            if (!interrupted) continue;
            lock.unlock();
            interrupted();
            lock.lock();
        }
    }

    // Asks the service thread to stop without waiting for it.
    void askToStop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
            cv_.notify_all();
        }
        wake();
    }

    void post(const std::shared_ptr<Job>& job, CompletionFn done) {
        {
            std::unique_lock lock(mutex_);
            if (stopping_) return;
            if (state_ != State::Dead) {
                job->done = std::move(done);
                queue_.push_back(job);
                cv_.notify_all();
                lock.unlock();
                wake();
                return;
            }
        }
        done(statusOnly(kNoDevice));
    }

    bool withdraw(uint8_t target) {
        std::lock_guard lock(mutex_);
        std::erase_if(queue_, [&](const std::shared_ptr<Job>& j) { return j->request.target == target; });
        bool idle = true;
        for (auto& [raw, job] : inflight_) {
            if (job->request.target != target) continue;
            job->withdrawn = true;
            idle = false;
        }
        return idle;
    }

    void stop() {
        askToStop();
        if (thread_.joinable()) thread_.join();
    }

    // What the first login found; empty when it failed.
    std::vector<FoundDevice> found() {
        std::lock_guard lock(mutex_);
        return found_;
    }
    bool loggedIn() {
        std::lock_guard lock(mutex_);
        return everUp_;
    }

    std::vector<std::string> takeMessages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        lines.swap(messages_);
        return lines;
    }
    std::vector<TransportFailure> takeFailures() {
        std::lock_guard lock(mutex_);
        std::vector<TransportFailure> failures;
        failures.swap(failures_);
        return failures;
    }

private:
    enum class State { Connecting, Up, Dead };

    void wake() {
        const uint64_t one = 1;
        if (wakeFd_ >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
        }
    }

    void note(std::string line) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(line));
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void run() {
        blockSignalsInThisThread();
        connect(true);
        int hangups = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (stopping_) break;
                if (state_ == State::Dead) {
                    std::deque<std::shared_ptr<Job>> failed;
                    failed.swap(queue_);
                    lock.unlock();
                    for (auto& job : failed) job->done(statusOnly(kNoDevice));
                    lock.lock();
                    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                    continue;
                }
            }
            dispatch();
            const int fd = iscsi_get_fd(ctx_);
            if (fd < 0) {
                loseSession("the connection is gone");
                continue;
            }
            pollfd fds[2] = {{fd, static_cast<short>(iscsi_which_events(ctx_)), 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(fds, 2, kPollMs) < 0 && errno != EINTR) fds[0].revents = POLLERR;
            if (fds[1].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
            }
            const short revents = fds[0].revents;
            const bool failed = iscsi_service(ctx_, revents) < 0;
            if (failed || connectionGaveUp_) {
                // libiscsi gives up a broken connection by cancelling its
                // tasks, and may say so by its return value only on a later
                // call (a read that meets the end of the stream, a write the
                // peer refuses): either way the session is lost now.
                connectionGaveUp_ = false;
                loseSession("the connection to the target broke");
                hangups = 0;
                continue;
            }
            freeDrained(false);
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                if (++hangups >= kHangupsBeforeLoss) {
                    loseSession("the connection keeps failing");
                    hangups = 0;
                }
                continue;
            }
            hangups = 0;
        }
        // Stopping: a polite logout when nothing is in flight, then away
        // with the context; nothing is delivered any more.
        if (ctx_) {
            bool idle;
            {
                std::lock_guard lock(mutex_);
                idle = inflight_.empty();
            }
            if (idle) logout();
            endContext();
        }
    }

    // Logs in, with bounded retries; the adapter is Up or Dead afterwards.
    // Credentials the target refused are not offered again.
    void connect(bool first) {
        std::string why = "not tried";
        bool refused = false;
        TransportFailure failure;
        for (int attempt = 0; attempt < settings_.connectAttempts && !refused; ++attempt) {
            if (attempt > 0) {
                std::unique_lock lock(mutex_);
                cv_.wait_for(lock, std::chrono::milliseconds(settings_.retryPauseMs), [&] { return stopping_; });
            }
            if (stopping()) break;
            if (login(why, refused, failure)) {
                std::lock_guard lock(mutex_);
                state_ = State::Up;
                everUp_ = true;
                firstLoginDone_ = true;
                cv_.notify_all();
                if (!first) messages_.push_back("quenda: " + url_.text + ": logged in again");
                return;
            }
        }
        std::lock_guard lock(mutex_);
        if (!stopping_ && refused)
            messages_.push_back("quenda: " + url_.text + ": authentication failed (" + why +
                                "); its SCSI IDs have no device");
        else if (!stopping_)
            messages_.push_back("quenda: " + url_.text +
                                (first ? ": cannot log in (" : ": cannot log in again (") + why +
                                "); its SCSI IDs have no device");
        if (!stopping_ && !failure.kind.empty()) failures_.push_back(std::move(failure));
        state_ = State::Dead;
        firstLoginDone_ = true;
        cv_.notify_all();
    }

    // A failed login as the run record keeps it.
    TransportFailure loginFailure(bool connected, const std::string& error, bool timedOut = false) const {
        TransportFailure f;
        f.kind = "login failed";
        f.adapter = index_;
        f.host = url_.portal();
        f.target = url_.target;
        f.reason = timedOut ? "time-out" : loginFailureReason(connected, error);
        f.detail = error;
        return f;
    }

    // refused: the target turned the CHAP credentials down (or asked for
    // some and got none); failure: the failed login for the run record.
    bool login(std::string& why, bool& refused, TransportFailure& failure) {
        iscsi_context* ctx = iscsi_create_context(settings_.initiator.c_str());
        if (!ctx) {
            why = "no iSCSI context for initiator " + settings_.initiator;
            failure = loginFailure(false, why);
            return false;
        }
        iscsi_set_targetname(ctx, url_.target.c_str());
        iscsi_set_session_type(ctx, ISCSI_SESSION_NORMAL);
        iscsi_set_header_digest(ctx, static_cast<iscsi_header_digest>(url_.headerDigest));
        iscsi_set_noautoreconnect(ctx, 1);
        iscsi_set_tcp_syncnt(ctx, 2);  // a host that never answers: about 7 s
        iscsi_set_timeout(ctx, settings_.loginTimeoutSeconds);
        const ChapCredentials& chap = url_.chap;
        if (!chap.user.empty()) {
            std::string password = password_.open();
            iscsi_set_initiator_username_pwd(ctx, chap.user.c_str(), password.c_str());
            wipeText(password);
        }
        if (!chap.targetUser.empty()) {
            std::string password = targetPassword_.open();
            iscsi_set_target_username_pwd(ctx, chap.targetUser.c_str(), password.c_str());
            wipeText(password);
        }
        // Connect and log in as two steps: libiscsi's one-call connect
        // loses a little memory each time it fails, and a new session here is
        // always a new context that knows its portal from the URL.  Each
        // step is served here, so that a stop (a signal's end) ends it within
        // a poll's time, whatever the target does.
        const auto deadline = [&] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(settings_.loginTimeoutSeconds + 1);
        };
        // libiscsi calls the connect step's callback once more when a
        // connection it made breaks: its state is the adapter's own.
        connected_ = Step{};
        if (iscsi_connect_async(ctx, url_.portal().c_str(), stepDone, &connected_) != 0 ||
            !serve(ctx, connected_, deadline(), true) || connected_.status != SCSI_STATUS_GOOD) {
            why = stopping() ? "stopped" : "no connection to " + url_.portal();
            forgetCredentials(ctx, chap);
            failure = connected_.done ? loginFailure(false, cleanError(iscsi_get_error(ctx)))
                                      : loginFailure(false, "the connection was not made in time", true);
            dropContext(ctx);
            return false;
        }
        Step loggedIn;
        const bool good = iscsi_login_async(ctx, stepDone, &loggedIn) == 0 &&
                          serve(ctx, loggedIn, deadline(), true) && loggedIn.status == SCSI_STATUS_GOOD;
        forgetCredentials(ctx, chap);
        if (!good) {
            const std::string error = cleanError(iscsi_get_error(ctx));
            why = stopping()      ? "stopped"
                  : loggedIn.done ? loginRefusal(error, chap, refused)
                                  : "the target did not answer the login";
            failure = loggedIn.done ? loginFailure(true, error) : loginFailure(true, why, true);
            dropContext(ctx);
            return false;
        }
        std::set<int> listed;
        // A URL that names its LUN presents that LUN alone: the target's
        // other LUNs are not even asked.
        bool reported = url_.lun >= 0;
        if (reported) {
            listed.insert(url_.lun);
        } else {
            scsi_task* report = command(ctx, iscsi_reportluns_task(ctx, 0, kReportLunsBytes, stepDone, &step_));
            reported = report && report->status == SCSI_STATUS_GOOD;
            if (reported) {
                listed = lunsOfReport(report->datain.data, static_cast<size_t>(report->datain.size));
            } else {
                for (int lun = 0; lun <= 6; ++lun) listed.insert(lun);  // let the target answer for itself
            }
            if (report) scsi_free_scsi_task(report);
        }
        // Only tape drives reach the program: every LUN is asked for its
        // standard INQUIRY here, and nothing else is sent to the others.
        std::vector<FoundDevice> found;
        luns_.clear();
        for (int lun : listed) {
            if (stopping()) break;
            scsi_task* task = command(ctx, iscsi_inquiry_task(ctx, lun, 0, 0, kInquiryBytes, stepDone, &step_));
            FoundDevice d;
            if (task && task->status == SCSI_STATUS_GOOD) {
                d = describeLun(url_, index_, lun, task->datain.data,
                                static_cast<size_t>(std::max(task->datain.size, 0)));
            } else {
                d = describeLun(url_, index_, lun, nullptr, 0,
                                task ? taskFailureText(task->status) : cleanError(iscsi_get_error(ctx)));
            }
            if (task) scsi_free_scsi_task(task);
            // Without a LUN list, a LUN that says nothing is there is no LUN.
            if (!reported && (d.inquiry.empty() || (d.inquiry[0] >> 5) == 3)) continue;
            if (d.leftOut.empty()) d.serial = serialOfLun(ctx, lun);
            if (d.leftOut.empty()) luns_.insert(lun);
            found.push_back(std::move(d));
        }
        settled_.clear();
        held_.clear();
        if (stopping()) {
            why = "stopped";
            dropContext(ctx);
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            if (!firstLoginDone_) found_ = std::move(found);
        }
        ctx_ = ctx;
        return true;
    }

    // Serves ctx until step is done; false when the connection failed, the
    // deadline passed or (heedStop) the adapter is stopping.
    bool serve(iscsi_context* ctx, Step& step, std::chrono::steady_clock::time_point deadline, bool heedStop) {
        return serveStep(ctx, step, deadline, wakeFd_, [&] { return heedStop && stopping(); });
    }

    // A SCSI command of the login, served to its end: the task, or nullptr
    // when it could not be sent or did not end (it is then cancelled with
    // the context).
    // waitSeconds: the libiscsi time-out the task was made with (the
    // login's unless said).
    scsi_task* command(iscsi_context* ctx, scsi_task* sent, int waitSeconds = 0) {
        if (!sent) {
            step_ = Step{};
            return nullptr;
        }
        // libiscsi's own time-out comes first.
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::seconds((waitSeconds > 0 ? waitSeconds : settings_.loginTimeoutSeconds) + 2);
        const bool ended = serve(ctx, step_, deadline, true);
        step_ = Step{};
        if (ended) return sent;
        unfinished_.push_back(sent);
        return nullptr;
    }

    // A login's context given up, with the tasks it never ended.
    void dropContext(iscsi_context* ctx) {
        iscsi_destroy_context(ctx);
        for (scsi_task* task : unfinished_) scsi_free_scsi_task(task);
        unfinished_.clear();
    }

    // A polite logout, given little time: a target that does not answer
    // does not hold the end of the run up.
    void logout() {
        Step out;
        if (iscsi_logout_async(ctx_, stepDone, &out) == 0)
            serve(ctx_, out, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogoutWaitMs), false);
    }

    // A tape LUN's unit serial number (VPD page 80h), asked once at login;
    // empty when the LUN has none to tell.
    std::string serialOfLun(iscsi_context* ctx, int lun) {
        scsi_task* task = command(ctx, iscsi_inquiry_task(ctx, lun, 1, 0x80, kSerialPageBytes, stepDone, &step_));
        std::string serial;
        if (task && task->status == SCSI_STATUS_GOOD)
            serial = serialOfVpdPage(task->datain.data, static_cast<size_t>(std::max(task->datain.size, 0)));
        if (task) scsi_free_scsi_task(task);
        return serial;
    }

    // The unit attentions the target gives this new session of its own
    // (loginAttention), taken with PERSISTENT RESERVE IN (READ KEYS) just
    // before the session's first request to the LUN that a unit attention
    // stops (so a drive list or a rehearsal, INQUIRY alone, sends nothing
    // more).  A target that keeps the reservations itself (the kernel's
    // target with a user-space backstore, tgt) answers it without the drive,
    // so nothing of the drive's own state changes (a cartridge becoming
    // ready counts its TEST UNIT READY polls).  Such an answer asks again, a
    // few times at most; a unit attention of any other kind is the drive's
    // news, kept for the program's request (held_); any other answer (GOOD,
    // a drive that does not know the command) ends it.
    void takeLoginAttentions(iscsi_context* ctx, int lun) {
        // Asked while the other LUNs' commands go on (their answers are taken
        // meanwhile); nothing new is sent until it is answered, or for
        // kAttentionWaitSeconds when it is not.
        iscsi_set_timeout(ctx, kAttentionWaitSeconds);
        for (int asked = 0; asked < kLoginAttentionsAtMost && !stopping(); ++asked) {
            scsi_task* task = command(ctx,
                                      iscsi_persistent_reserve_in_task(ctx, lun, SCSI_PERSISTENT_RESERVE_READ_KEYS,
                                                                       kReadKeysBytes, stepDone, &step_),
                                      kAttentionWaitSeconds);
            if (!task) return;
            std::vector<uint8_t> sense;  // as libiscsi holds it: a 2-byte length, then the sense bytes
            if (task->status == SCSI_STATUS_CHECK_CONDITION && task->datain.data && task->datain.size >= 2)
                sense.assign(task->datain.data, task->datain.data + task->datain.size);
            scsi_free_scsi_task(task);
            if (sense.empty()) return;
            const size_t n = std::min<size_t>(size_t(sense[0]) << 8 | sense[1], sense.size() - 2);
            if (loginAttention(sense.data() + 2, n)) continue;
            if (unitAttention(sense.data() + 2, n)) held_[lun] = std::move(sense);
            return;
        }
    }

    // Queued requests go to libiscsi in order.  A LUN reset goes out once
    // every PDU before it has been sent (a reset that drops tasks still
    // queued for sending loses the session with some targets), and the
    // requests behind it for its LUN wait for its answer (the queue stops
    // at the first of them); the other LUNs' commands go on meanwhile, and
    // a LUN that leaves a command unanswered holds up no other LUN's reset.
    void dispatch() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty() || stopping_) return;
                job = queue_.front();
                if (resettingLuns_.count(job->request.target)) return;
                if (job->reset) {
                    if (iscsi_out_queue_length(ctx_) > 0) return;
                    resettingLuns_.insert(job->request.target);
                }
                queue_.pop_front();
                inflight_[job.get()] = job;
            }
            if (settings_.dispatched) settings_.dispatched(job->request.adapter, job->request.target);
            begin(*job);
        }
    }

    void begin(Job& job) {
        const int lun = job.request.target;
        if (job.request.lun != 0 || !luns_.count(lun)) return finish(job, statusOnly(kNoDevice), false);
        const bool meetsAttention = job.reset || (!job.desc.cdb.empty() && !passesUnitAttention(job.desc.cdb[0]));
        if (meetsAttention && settled_.insert(lun).second) takeLoginAttentions(ctx_, lun);
        if (job.reset) {
            iscsi_set_timeout(ctx_, kResetTimeoutSeconds);
            // Not libiscsi's LUN reset call: it cancels every task of the
            // session, those of the other LUNs too.  The reset's own LUN's
            // tasks are dropped as it goes (they end aborted): the reset ends
            // them at the target, and no data of theirs goes out after it
            // (libiscsi takes no R2T for a command it no longer knows), so
            // none of them can still start at the target and meet the unit
            // attention the reset leaves.
            dropTasksOf(job.request.target);
            if (iscsi_task_mgmt_async(ctx_, lun, ISCSI_TM_LUN_RESET, 0xffffffff, 0, resetDone, &job) != 0)
                finish(job, sessionLost(), false);
            return;
        }
        // A unit attention kept for the program (takeLoginAttentions) ends
        // the first command that a unit attention stops, as at the drive.
        if (auto held = held_.find(lun); held != held_.end() && meetsAttention) {
            const std::vector<uint8_t> sense = std::move(held->second);
            held_.erase(held);
            return finish(job, completeIscsiTask(job.request, kIscsiCheckCondition, sense.data(), sense.size()),
                          false);
        }
        job.task =
            scsi_create_task(static_cast<int>(job.desc.cdb.size()), job.desc.cdb.data(),
                             static_cast<int>(job.desc.direction), static_cast<int>(job.desc.expectedLength));
        if (!job.task) return finish(job, sessionLost(), false);
        iscsi_data* data = nullptr;
        if (job.desc.direction == XferDir::Write) {
            job.out.size = job.request.dataOut.size();
            job.out.data = job.request.dataOut.data();
            data = &job.out;
        }
        iscsi_set_timeout(ctx_, job.desc.timeoutSeconds);
        if (iscsi_scsi_command_async(ctx_, lun, job.task, commandDone, data, &job) != 0) {
            scsi_free_scsi_task(job.task);
            job.task = nullptr;
            finish(job, sessionLost(), false);
        }
    }

    static void commandDone(iscsi_context*, int status, void*, void* privateData) {
        Job& job = *static_cast<Job*>(privateData);
        Adapter& a = *job.owner;
        // A cancellation is a LUN reset's only while its LUN's tasks are
        // dropped; any other is libiscsi giving up a broken connection.
        const bool lost = a.losing_ || (status == kIscsiCancelled && !a.resetting_);
        if (lost && !a.losing_) a.connectionGaveUp_ = true;
        ScsiCompletion c = lost
                               ? sessionLost()
                               : completeIscsiTask(job.request, status, job.task ? job.task->datain.data : nullptr,
                                                   job.task ? size_t(std::max(job.task->datain.size, 0)) : 0);
        // A task a reset dropped may still have data-out PDUs queued
        // (answers to the target's earlier R2Ts): dropTasksOf keeps it.
        if (job.task && !a.resetting_) {
            scsi_free_scsi_task(job.task);
            job.task = nullptr;
        }
        a.finish(job, std::move(c), false);
    }

    static void resetDone(iscsi_context*, int status, void* commandData, void* privateData) {
        Job& job = *static_cast<Job*>(privateData);
        Adapter& a = *job.owner;
        const uint32_t response = commandData ? *static_cast<uint32_t*>(commandData) : 0xFF;
        if (status == kIscsiCancelled && !a.losing_) a.connectionGaveUp_ = true;
        a.finish(job, a.losing_ ? sessionLost() : completeIscsiReset(status, response), false);
    }

    // The tasks of a LUN that a reset ends at the target.
    void dropTasksOf(uint8_t target) {
        std::vector<std::shared_ptr<Job>> reset;
        {
            std::lock_guard lock(mutex_);
            for (auto& [raw, job] : inflight_)
                if (!job->reset && job->request.target == target && job->task) reset.push_back(job);
        }
        resetting_ = true;
        for (auto& job : reset)
            if (!job->finished && job->task && iscsi_scsi_cancel_task(ctx_, job->task) == 0)
                draining_.push_back(job);
        resetting_ = false;
    }

    // The dropped tasks go once nothing is left to send: no data-out PDU of
    // theirs can be queued or half written then, and none comes any more
    // (libiscsi no longer knows their commands).
    void freeDrained(bool contextGone) {
        if (draining_.empty()) return;
        if (!contextGone && (iscsi_out_queue_length(ctx_) > 0 || (iscsi_which_events(ctx_) & POLLOUT))) return;
        for (auto& job : draining_) {
            scsi_free_scsi_task(job->task);
            job->task = nullptr;
        }
        draining_.clear();
    }

    // Ends a job once.  stillHeld: libiscsi may still call back for it, so it
    // is kept until the context is gone.
    void finish(Job& job, ScsiCompletion c, bool stillHeld) {
        if (job.finished) return;
        job.finished = true;
        if (job.reset) resettingLuns_.erase(job.request.target);
        std::shared_ptr<Job> keep;
        bool deliver;
        {
            std::lock_guard lock(mutex_);
            auto it = inflight_.find(&job);
            if (it != inflight_.end()) keep = it->second;
            deliver = !job.withdrawn && !stopping_;
        }
        if (deliver) job.done(std::move(c));
        std::lock_guard lock(mutex_);
        inflight_.erase(&job);
        if (stillHeld && keep) retired_.push_back(keep);
    }

    // Every request in flight ends with an error; the context goes; a new
    // session is tried.
    void loseSession(const std::string& why) {
        note("quenda: " + url_.text + ": the iSCSI session was lost (" + why + ")");
        {
            TransportFailure f;
            f.kind = "session lost";
            f.adapter = index_;
            f.host = url_.portal();
            f.target = url_.target;
            f.reason = why;
            std::lock_guard lock(mutex_);
            failures_.push_back(std::move(f));
        }
        endContext();
        {
            std::lock_guard lock(mutex_);
            state_ = State::Connecting;
        }
        connect(false);
    }

    void endContext() {
        losing_ = true;
        iscsi_scsi_cancel_all_tasks(ctx_);
        std::vector<std::shared_ptr<Job>> left;
        {
            std::lock_guard lock(mutex_);
            for (auto& [raw, job] : inflight_) left.push_back(job);
        }
        for (auto& job : left) finish(*job, sessionLost(), true);
        iscsi_destroy_context(ctx_);
        ctx_ = nullptr;
        freeDrained(true);
        for (scsi_task* task : unfinished_) scsi_free_scsi_task(task);
        unfinished_.clear();
        losing_ = false;
        std::lock_guard lock(mutex_);
        retired_.clear();
    }

    IscsiUrl url_;
    int index_;
    IscsiSettings settings_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::map<Job*, std::shared_ptr<Job>> inflight_;
    std::vector<std::shared_ptr<Job>> retired_;
    State state_ = State::Connecting;
    bool stopping_ = false;
    bool firstLoginDone_ = false;
    bool everUp_ = false;
    std::vector<FoundDevice> found_;  // at the first login
    std::vector<std::string> messages_;
    std::vector<TransportFailure> failures_;
    // The service thread's own.
    iscsi_context* ctx_ = nullptr;
    std::set<int> luns_;
    bool losing_ = false;
    bool resetting_ = false;                      // while a reset's LUN's tasks are dropped
    bool connectionGaveUp_ = false;               // libiscsi cancelled tasks of a broken connection
    std::set<int> resettingLuns_;                 // LUNs with a reset in flight
    std::vector<std::shared_ptr<Job>> draining_;  // their tasks dropped, not yet freed (freeDrained)
    // The session's LUNs whose target's own unit attentions have been
    // taken, and the unit attentions kept for the program's first command
    // to a LUN, as libiscsi holds sense data (a 2-byte length, then the
    // bytes).
    std::set<int> settled_;
    std::map<int, std::vector<uint8_t>> held_;
    int wakeFd_ = -1;
    SealedSecret password_, targetPassword_;  // of url_.chap
    Step connected_;                          // the login's connect step
    Step step_;                               // the login's command in flight
    std::vector<scsi_task*> unfinished_;      // its commands that did not end
    std::thread thread_;
};

class IscsiTransport final : public Transport {
public:
    IscsiTransport(const std::vector<IscsiUrl>& urls, const IscsiSettings& settings)
        : report_(settings.report), failed_(settings.failed) {
        for (const auto& url : urls)
            adapters_.push_back(std::make_unique<Adapter>(url, static_cast<int>(adapters_.size()), settings));
        for (auto& a : adapters_) a->start();
        try {
            for (auto& a : adapters_) a->waitFirstLogin(settings.interrupted);
        } catch (...) {
            // Every adapter stops at once, not one after another.
            for (auto& a : adapters_) a->askToStop();
            for (auto& a : adapters_) a->stop();
            throw;
        }
        flush();
        // A target without a tape LUN is told here when others have one;
        // when none has, nothingFoundHint says it for all of them.
        if (!nothingFoundHint().empty() || !report_) return;
        for (auto& a : adapters_) {
            if (!a->loggedIn()) continue;
            const auto found = a->found();
            if (std::none_of(found.begin(), found.end(), [](const FoundDevice& d) { return d.leftOut.empty(); }))
                report_(noTapeLunLine({a->url().text}, found));
        }
    }
    ~IscsiTransport() override { shutdown(); }

    int adapterCount() override { return static_cast<int>(adapters_.size()); }

    AdapterInfo adapterInfo(int adapter) override {
        AdapterInfo info;
        info.scsiId = 7;
        info.managerId = kLinuxManagerId;
        if (adapter >= 0 && adapter < adapterCount())
            info.adapterId = adapterIdentification("iSCSI " + adapters_[static_cast<size_t>(adapter)]->url().host);
        flush();
        return info;
    }

    void submit(ScsiRequest request, CompletionFn done) override {
        if (shut_) return;
        if (request.adapter >= adapters_.size()) return done(statusOnly(kInvalidAdapter));
        auto job = std::make_shared<Job>();
        job->request = std::move(request);
        const uint8_t prepared = prepareIscsiTask(job->request, job->desc);
        if (prepared != kPending) return done(statusOnly(prepared));
        Adapter& a = *adapters_[job->request.adapter];
        job->owner = &a;
        a.post(job, std::move(done));
        flush();
    }

    void resetDevice(uint8_t adapter, uint8_t target, CompletionFn done) override {
        if (shut_) return;
        if (adapter >= adapters_.size()) return done(statusOnly(kInvalidAdapter));
        auto job = std::make_shared<Job>();
        job->reset = true;
        job->request.adapter = adapter;
        job->request.target = target;
        job->owner = adapters_[adapter].get();
        job->owner->post(job, std::move(done));
        flush();
    }

    bool withdraw(uint8_t adapter, uint8_t target) override {
        if (adapter >= adapters_.size()) return true;
        const bool idle = adapters_[adapter]->withdraw(target);
        flush();
        return idle;
    }

    void shutdown() override {
        if (shut_) return;
        shut_ = true;
        for (auto& a : adapters_) a->stop();
        flush();
    }

    std::vector<FoundDevice> foundDevices() override {
        std::vector<FoundDevice> presented, leftOut;
        for (auto& a : adapters_)
            for (auto& d : a->found()) (d.leftOut.empty() ? presented : leftOut).push_back(std::move(d));
        presented.insert(presented.end(), std::make_move_iterator(leftOut.begin()),
                         std::make_move_iterator(leftOut.end()));
        return presented;
    }

    bool reached() override {
        return std::all_of(adapters_.begin(), adapters_.end(), [](auto& a) { return a->loggedIn(); });
    }

    std::string knownSerial(int adapter, int target) override {
        if (adapter < 0 || adapter >= adapterCount()) return {};
        for (const FoundDevice& d : adapters_[static_cast<size_t>(adapter)]->found())
            if (d.leftOut.empty() && d.target == target) return d.serial;
        return {};
    }

    // Said when targets were logged in to and none presents a tape LUN; a
    // target that could not be logged in to has had its own line.
    std::string nothingFoundHint() override {
        std::vector<std::string> urls;
        std::vector<FoundDevice> found;
        for (auto& a : adapters_) {
            if (!a->loggedIn()) continue;
            auto mine = a->found();
            for (auto& d : mine)
                if (d.leftOut.empty()) return {};
            urls.push_back(a->url().text);
            found.insert(found.end(), mine.begin(), mine.end());
        }
        return urls.empty() ? std::string() : noTapeLunLine(urls, found);
    }

private:
    void flush() {
        for (auto& a : adapters_) {
            if (report_)
                for (auto& line : a->takeMessages()) report_(line);
            if (failed_)
                for (auto& f : a->takeFailures()) failed_(f);
        }
    }

    std::vector<std::unique_ptr<Adapter>> adapters_;
    std::function<void(const std::string&)> report_;
    FailureFn failed_;
    bool shut_ = false;
};

}  // namespace

std::unique_ptr<Transport> makeIscsiTransport(std::string_view urls, IscsiSettings settings, std::string& error) {
    std::vector<IscsiUrl> given;
    if (!parseIscsiUrls(urls, given, error)) return nullptr;
    // A portal's targets, each one host adapter in the place of the portal's
    // URL, for the drive list; a run names its targets itself.
    std::vector<IscsiUrl> list;
    for (IscsiUrl& url : given) {
        url.chap = overlay(url.chap, settings.chap);
        if (const std::string problem = chapProblem(url.chap); !problem.empty()) {
            error = "--aspi=iscsi: \"" + url.text + "\": " + problem;
            return nullptr;
        }
        if (!url.discovery()) {
            list.push_back(url);
            continue;
        }
        std::vector<std::string> names;
        std::string why;
        const bool discovered = discoverTargets(url, settings, names, why);
        std::string targets;
        for (const std::string& name : names) {
            if (std::string invalid; !validIscsiName(name, invalid)) continue;
            const IscsiUrl target = discoveredTarget(url, name);
            targets += (targets.empty() ? "" : ", ") + target.text;
            const auto named = [&](const IscsiUrl& u) { return sameTarget(u, target); };
            if (settings.discover && std::none_of(given.begin(), given.end(), named) &&
                std::none_of(list.begin(), list.end(), named))
                list.push_back(target);
        }
        if (!settings.discover) {
            error = "--aspi=iscsi: \"" + url.text + "\": names no target, and a run needs one";
            if (!discovered)
                error += " (the portal's targets cannot be discovered: " + why + ")";
            else if (targets.empty())
                error += " (the portal lists no target)";
            else
                error += ": the portal lists " + targets + " (quenda --list-drives lists their drives)";
            return nullptr;
        }
        if (!settings.report) continue;
        if (!discovered)
            settings.report("quenda: " + url.text + ": cannot discover the portal's targets (" + why + ")");
        else if (targets.empty())
            settings.report("quenda: " + url.text + ": the portal lists no target");
    }
    if (settings.connectAttempts < 1) settings.connectAttempts = 1;
    return std::make_unique<IscsiTransport>(list, settings);
}

}  // namespace plat::aspi::iscsi
