// SPDX-License-Identifier: MIT
// A record file: bytes the run writes for someone to read (snapshots,
// transcript, trace, tones).  A regular file is written at once, where the
// write is asked; anything else (a pipe, a FIFO, a terminal, a device) by a
// thread of its own, so that the run never waits on the reader: a pipe
// nobody reads or a FIFO nobody opens never holds the program up, and at the
// end the writer is given a bounded time (a signal's end waits at most 0.4 s
// for all records together).  A record that could not be written whole (a
// full disk, a reader that stopped) gives one line on standard error at the
// end, naming the record and why.
//
// A regular file never keeps a torn line: a write that the file takes only
// in part (a full file system) is cut back to where it began, which is the
// end of the last whole line, and nothing more is written to it.  A file
// appended to that does not end with a line end gets one before the first
// line of this run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plat::core {

class RecordFile {
public:
    enum class Mode {
        Replace,        // the file is created or emptied
        AppendDurable,  // appended to, and a regular file is synced after every write
    };
    // Opens path (option names the record in messages, e.g.
    // "--transcript=t.json").  A FIFO that nobody reads yet is opened later,
    // by the writer, when a reader comes.  nullptr, errno and error (one
    // line) when the file cannot be opened for writing.
    static std::unique_ptr<RecordFile> open(const std::string& path, std::string option, std::string& error,
                                            Mode mode = Mode::Replace);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Queues bytes for the end of the file.  Never blocks.  Any thread.
    void write(std::string_view bytes);
    // Queues bytes to be placed at offset, in order with the writes; only on
    // a file that can seek (a regular file), elsewhere they are dropped.
    void writeAt(uint64_t offset, std::string_view bytes);
    bool seekable() const { return seekable_; }

    // Waits until what was written so far is in the file (for a file written
    // by its own thread: until the writer has taken it, or waits for its
    // reader, or failed).  false when the record could not be written.
    bool settle();
    // Whether everything written so far reached the file (after close: all).
    bool whole();
    // The one line that says why the record is not whole has been given by
    // the caller: close does not give its own.
    void reported() { reported_ = true; }
    // The errno of the first failed write; 0 when none failed.
    int error();

    // Writes what is queued within the end's limits (see setRecordEndLimits),
    // closes the file and reports a record that is not whole.
    void close();

private:
    struct Piece {
        int64_t offset;  // -1: at the end
        std::string bytes;
    };
    RecordFile(std::string path, std::string option, int fd, bool seekable, bool durable);
    void run();
    void finishWriter();
    void writeNow(int64_t offset, std::string_view bytes);
    void cutBack(off_t start, off_t written);
    bool tryOpenFifo();
    bool writePiece(const Piece& p);
    void fail(int err);

    const std::string path_, option_;
    int fd_;  // -1 while a FIFO waits for its reader
    const bool seekable_;
    const bool durable_;
    bool lineEndFirst_ = false;  // the appended file does not end with a line end
    // A regular file replaced: its offset, which only its own appends move
    // (so none needs a system call to find it).
    off_t end_ = 0;
    bool reported_ = false;
    bool busy_ = false;  // the writer thread holds a piece
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Piece> queue_;
    size_t queuedBytes_ = 0;
    uint64_t lostBytes_ = 0;  // dropped: the reader fell too far behind, or after an error
    bool closing_ = false, abandon_ = false, done_ = false;
    bool waiting_ = false;
    bool closed_ = false;  // the writer waits for a reader (a full pipe, a FIFO not open)
    int error_ = 0;        // errno of the first failed write
    std::chrono::steady_clock::time_point progress_;
    std::thread writer_;
};

// How long the end of the run waits for record readers: at a signal's (or
// Ctrl-C's) end at most 0.4 s for all records together; at any other end as
// long as the readers keep reading (a second without progress gives up).  A
// record written to a regular file is always written whole.
void setRecordEndLimits(bool signalled);

// The records of this process that were closed not whole, by option
// ("--trace=t.jsonl"), in the order they were closed; forgetRecordsNotWhole
// starts the list afresh (a new machine).
std::vector<std::string> recordsNotWhole();
void forgetRecordsNotWhole();

// Writes all of bytes to fd (standard output or error at the end) unless it
// cannot take them before deadline; false when it gave up.
bool writeWithin(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace plat::core
