// A file of a recording that grows by whole records (a data.jsonl line, one
// raw frame): a record is entirely in the file or not at all, so that a
// recording cut short by a full disk, a file-size limit or an I/O error stays
// readable up to its last whole record.
//
// The first failed write cuts the file back to the end of the last committed
// record and keeps its error; every later write is refused. Not locked: one
// writer at a time.
#ifndef QUORVANE_RECORDER_RECORDING_FILE_HPP
#define QUORVANE_RECORDER_RECORDING_FILE_HPP

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

namespace recorder {

class RecordingFile {
public:
    // Creates or truncates the file. A file that cannot be opened is a
    // failure ("<path>: <system error>").
    explicit RecordingFile(const std::string& path);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Appends bytes to the record in progress; false (and the record cut off)
    // when they could not all be written.
    bool write(const void* data, std::size_t size);
    // Ends the record in progress: what was written stays.
    void commit();
    // write() and commit() of one record.
    bool append(const void* data, std::size_t size);
    // Closes the file; an error the system reports only now (a delayed
    // write that failed) is a failure like a failed write.
    void close();

    bool failed() const { return !failure_.empty(); }
    // Empty while every write succeeded.
    const std::string& failure() const { return failure_; }
    const std::string& path() const { return path_; }

private:
    void fail(int error);

    std::string path_;
    int fd_ = -1;
    long long committed_ = 0;  // bytes of whole records
    long long written_ = 0;    // bytes written in all
    std::string failure_;
};

// The first failure of a recording's writes, for any thread to read.
class RecordingFailure {
public:
    // Keeps `text` unless it is empty or a failure is kept already; true
    // when it was kept.
    bool set(const std::string& text);
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Empty while no failure is kept.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::atomic<bool> failed_{false};
};

// A file of a recording that could not be written, thrown where a failed
// write cannot be returned (a file written while a line is built); what()
// is "<path>: <system error>". It stops the recording: unlike other errors
// of a line, it is not just that line lost.
class RecordingWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "<path>: <the system's text for error>", the form of every failure above.
std::string systemError(const std::string& path, int error);

// Writes `text` to `path` so that the file is either complete or absent: into
// a temporary file beside it, renamed over `path` when it is whole. Returns
// the failure ("<path>: <system error>"), empty on success.
std::string writeWholeFile(const std::string& path, const std::string& text);

}  // namespace recorder

#endif
