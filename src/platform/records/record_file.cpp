// SPDX-License-Identifier: MIT
// Record files written by threads of their own; see record_file.h.
#include "platform/records/record_file.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/run_state.h"

namespace plat::core {
namespace {

using Clock = std::chrono::steady_clock;

// More than this waiting for a slow reader and the rest is dropped (and
// reported): a reader that stalls never makes the run grow without bound.
constexpr size_t kMaxQueuedBytes = size_t(64) << 20;
constexpr auto kFifoRetry = std::chrono::milliseconds(20);
constexpr auto kWritePoll = std::chrono::milliseconds(20);

struct EndLimits {
    std::mutex lock;
    Clock::time_point hard = Clock::time_point::max();
    Clock::duration stall = std::chrono::seconds(1);
};
EndLimits& endLimits() {
    static EndLimits e;
    return e;
}

int openFlags() { return O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY; }

struct NotWhole {
    std::mutex lock;
    std::vector<std::string> options;
};
NotWhole& notWhole() {
    static NotWhole n;
    return n;
}

// Whether the regular file fd (opened for writing only, from path) ends with
// anything but a line end.
bool endsInMidLine(int fd, const std::string& path) {
    struct stat st {
    }, read{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
    const int r = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (r < 0) return false;
    char last = '\n';
    const bool same = ::fstat(r, &read) == 0 && read.st_dev == st.st_dev && read.st_ino == st.st_ino;
    const bool midLine = same && ::pread(r, &last, 1, st.st_size - 1) == 1 && last != '\n';
    ::close(r);
    return midLine;
}

}  // namespace

std::vector<std::string> recordsNotWhole() {
    NotWhole& n = notWhole();
    std::lock_guard<std::mutex> g(n.lock);
    return n.options;
}

void forgetRecordsNotWhole() {
    NotWhole& n = notWhole();
    std::lock_guard<std::mutex> g(n.lock);
    n.options.clear();
}

void setRecordEndLimits(bool signalled) {
    EndLimits& e = endLimits();
    std::lock_guard<std::mutex> g(e.lock);
    if (signalled) {
        e.hard = Clock::now() + std::chrono::milliseconds(400);
        e.stall = std::chrono::milliseconds(400);
    } else {
        e.hard = Clock::time_point::max();
        e.stall = std::chrono::seconds(1);
    }
}

bool writeWithin(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 100)));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) return false;
        // A pipe that polls writable takes PIPE_BUF bytes without blocking.
        const ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

std::unique_ptr<RecordFile> RecordFile::open(const std::string& path, std::string option, std::string& error,
                                             Mode mode) {
    const bool append = mode == Mode::AppendDurable;
    int fd = ::open(path.c_str(), openFlags() | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err != ENXIO || ::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
            error = "quenda: cannot write " + path + ": " + std::strerror(err);
            errno = err;
            return nullptr;
        }
    }
    bool seekable = false;
    if (fd >= 0) {
        struct stat st {};
        seekable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    // ENXIO: a FIFO without a reader; the writer opens it once one comes.
    std::unique_ptr<RecordFile> r(new RecordFile(path, std::move(option), fd, seekable, append));
    r->lineEndFirst_ = append && seekable && endsInMidLine(fd, path);
    // A regular file takes every write at once: it is written where it is
    // asked, so a reader of the file sees each line as soon as it is made.
    if (!seekable) r->writer_ = std::thread([f = r.get()] { f->run(); });
    return r;
}

RecordFile::RecordFile(std::string path, std::string option, int fd, bool seekable, bool durable)
    : path_(std::move(path)), option_(std::move(option)), fd_(fd), seekable_(seekable), durable_(durable) {}

RecordFile::~RecordFile() { close(); }

void RecordFile::writeNow(int64_t offset, std::string_view bytes) {
    std::lock_guard<std::mutex> g(lock_);
    if (closing_ || error_ != 0) {
        if (offset < 0) lostBytes_ += bytes.size();
        return;
    }
    std::string withLineEnd;
    if (offset < 0 && lineEndFirst_) {
        // The file ended in the middle of a line: this run starts on a new one.
        withLineEnd = "\n" + std::string(bytes);
        bytes = withLineEnd;
        lineEndFirst_ = false;
    }
    // Where the piece begins: the end of the file when it is appended to.
    off_t start = -1;
    if (offset < 0) {
        struct stat st {};
        start = durable_ ? (::fstat(fd_, &st) == 0 ? st.st_size : -1) : end_;
    }
    const size_t length = bytes.size();
    uint64_t at = offset < 0 ? 0 : uint64_t(offset);
    while (!bytes.empty()) {
        const ssize_t n = offset < 0 ? ::write(fd_, bytes.data(), bytes.size())
                                     : ::pwrite(fd_, bytes.data(), bytes.size(), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            if (offset < 0) {
                lostBytes_ += length;
                cutBack(start, off_t(length - bytes.size()));
            }
            return;
        }
        bytes.remove_prefix(size_t(n));
        at += uint64_t(n);
        if (offset < 0) end_ += off_t(n);
    }
    // On the disk: a run that is killed or loses power keeps every line.
    if (durable_) ::fdatasync(fd_);
}

// A piece that the file took only written bytes of, from start on: the file
// goes back to where the piece began (the end of its last whole line),
// unless another writer has appended to it since.
void RecordFile::cutBack(off_t start, off_t written) {
    if (start < 0 || written <= 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size != start + written) return;
    if (::ftruncate(fd_, start) == 0 && !durable_) end_ = ::lseek(fd_, start, SEEK_SET);
    if (durable_) ::fdatasync(fd_);
}

bool RecordFile::settle() {
    std::unique_lock<std::mutex> g(lock_);
    if (writer_.joinable())
        wake_.wait(g, [&] { return error_ != 0 || done_ || waiting_ || (queue_.empty() && !busy_); });
    return error_ == 0 && lostBytes_ == 0;
}

bool RecordFile::whole() {
    std::lock_guard<std::mutex> g(lock_);
    return error_ == 0 && lostBytes_ == 0;
}

int RecordFile::error() {
    std::lock_guard<std::mutex> g(lock_);
    return error_;
}

void RecordFile::write(std::string_view bytes) {
    if (bytes.empty()) return;
    if (seekable_) return writeNow(-1, bytes);
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closing_ || error_ != 0 || queuedBytes_ + bytes.size() > kMaxQueuedBytes) {
            lostBytes_ += bytes.size();
            return;
        }
        queue_.push_back(Piece{-1, std::string(bytes)});
        queuedBytes_ += bytes.size();
    }
    wake_.notify_one();
}

void RecordFile::writeAt(uint64_t offset, std::string_view bytes) {
    if (seekable_ && !bytes.empty()) writeNow(int64_t(offset), bytes);
}

bool RecordFile::tryOpenFifo() {
    const int fd = ::open(path_.c_str(), openFlags());
    if (fd >= 0) {
        fd_ = fd;
        return true;
    }
    if (errno != ENXIO) fail(errno);
    return false;
}

void RecordFile::fail(int err) {
    std::lock_guard<std::mutex> g(lock_);
    if (error_ == 0) error_ = err;
    for (const Piece& p : queue_)
        if (p.offset < 0) lostBytes_ += p.bytes.size();
    queue_.clear();
    queuedBytes_ = 0;
    wake_.notify_all();
}

// Writes one piece, waiting for the reader in short polls; false when the
// writer is to stop (abandoned or failed).
bool RecordFile::writePiece(const Piece& p) {
    std::string_view rest = p.bytes;
    uint64_t at = p.offset < 0 ? 0 : uint64_t(p.offset);
    while (!rest.empty()) {
        const ssize_t n = p.offset < 0 ? ::write(fd_, rest.data(), rest.size())
                                       : ::pwrite(fd_, rest.data(), rest.size(), off_t(at));
        if (n > 0) {
            rest.remove_prefix(size_t(n));
            at += uint64_t(n);
            std::lock_guard<std::mutex> g(lock_);
            progress_ = Clock::now();
            waiting_ = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (abandon_) {
                    if (p.offset < 0) lostBytes_ += rest.size();
                    return false;
                }
                waiting_ = true;
                wake_.notify_all();
            }
            pollfd pf{fd_, POLLOUT, 0};
            ::poll(&pf, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(kWritePoll).count()));
            continue;
        }
        if (p.offset < 0) {
            std::lock_guard<std::mutex> g(lock_);
            lostBytes_ += rest.size();
        }
        fail(n < 0 ? errno : EIO);
        return false;
    }
    return true;
}

void RecordFile::run() {
    // Signals are the main thread's: it ends the run.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        Piece piece;
        {
            std::unique_lock<std::mutex> g(lock_);
            wake_.wait(g, [&] { return !queue_.empty() || closing_ || abandon_; });
            if (abandon_ || error_ != 0 || (queue_.empty() && closing_)) break;
            if (fd_ < 0) {
                waiting_ = true;
                wake_.notify_all();
                g.unlock();
                if (!tryOpenFifo()) {
                    g.lock();
                    wake_.wait_for(g, kFifoRetry, [&] { return abandon_; });
                }
                continue;
            }
            piece = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= piece.bytes.size();
            busy_ = true;
        }
        const bool more = writePiece(piece);
        {
            std::lock_guard<std::mutex> g(lock_);
            busy_ = false;
            wake_.notify_all();
        }
        if (!more) break;
    }
    std::lock_guard<std::mutex> g(lock_);
    for (const Piece& p : queue_)
        if (p.offset < 0) lostBytes_ += p.bytes.size();
    queue_.clear();
    queuedBytes_ = 0;
    done_ = true;
    wake_.notify_all();
}

void RecordFile::close() {
    if (closed_) return;
    closed_ = true;
    if (writer_.joinable()) finishWriter();
    const bool opened = fd_ >= 0;
    if (opened && ::close(fd_) != 0 && error_ == 0 && errno != EINTR) error_ = errno;
    fd_ = -1;
    if (error_ != 0 || lostBytes_ > 0) {
        NotWhole& n = notWhole();
        std::lock_guard<std::mutex> g(n.lock);
        n.options.push_back(option_);
    }
    if (reported_) return;
    if (error_ != 0) {
        reportLine("quenda: " + option_ + ": the record could not be written: " + std::strerror(error_));
    } else if (lostBytes_ > 0) {
        reportLine("quenda: " + option_ + ": " +
                   (opened ? "its reader did not keep up; " : "nobody opened the FIFO for reading; ") +
                   std::to_string(lostBytes_) + " bytes of the record were not written");
    }
}

void RecordFile::finishWriter() {
    Clock::time_point hard;
    Clock::duration stall;
    {
        EndLimits& e = endLimits();
        std::lock_guard<std::mutex> g(e.lock);
        hard = e.hard;
        stall = e.stall;
    }
    {
        std::unique_lock<std::mutex> g(lock_);
        closing_ = true;
        progress_ = Clock::now();
        wake_.notify_all();
        // Only a writer that waits for its reader is given up; one that
        // writes (a regular file) finishes.
        while (!done_) {
            const auto now = Clock::now();
            if (waiting_ && (now >= hard || now - progress_ >= stall)) {
                abandon_ = true;
                wake_.notify_all();
                wake_.wait(g, [&] { return done_; });
                break;
            }
            wake_.wait_for(g, std::chrono::milliseconds(10));
        }
    }
    writer_.join();
}

}  // namespace plat::core
