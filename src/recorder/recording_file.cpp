#include "recorder/recording_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace recorder {

std::string systemError(const std::string& path, int error) { return path + ": " + std::strerror(error); }

namespace {

// Writes all bytes, retrying interrupted and partial writes; the error
// number of a write that failed, 0 when all went out.
int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing (a device that is full) is a failure.
        if (n == 0) return ENOSPC;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

RecordingFile::RecordingFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) failure_ = systemError(path_, errno);
}

RecordingFile::~RecordingFile() { close(); }

void RecordingFile::close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR && failure_.empty()) failure_ = systemError(path_, errno);
}

bool RecordingFile::write(const void* data, std::size_t size) {
    if (failed()) return false;
    const int error = writeAll(fd_, static_cast<const char*>(data), size);
    if (error != 0) {
        fail(error);
        return false;
    }
    written_ += static_cast<long long>(size);
    return true;
}

void RecordingFile::commit() {
    if (!failed()) committed_ = written_;
}

bool RecordingFile::append(const void* data, std::size_t size) {
    if (!write(data, size)) return false;
    commit();
    return true;
}

void RecordingFile::fail(int error) {
    failure_ = systemError(path_, error);
    // Whatever part of the record reached the file goes; a file that cannot
    // be cut (a device) keeps it.
    if (::ftruncate(fd_, static_cast<off_t>(committed_)) != 0) {
        // Nothing more to do: the failure is reported already.
    }
    close();
}

bool RecordingFailure::set(const std::string& text) {
    if (text.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return false;
    text_ = text;
    failed_.store(true, std::memory_order_release);
    return true;
}

std::string RecordingFailure::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

std::string writeWholeFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".partial";
    std::string failure;
    {
        RecordingFile file(temporary);
        file.append(text.data(), text.size());
        file.close();
        // Named by the file the caller asked for, not by its temporary.
        if (file.failed()) failure = path + file.failure().substr(temporary.size());
    }
    if (failure.empty() && std::rename(temporary.c_str(), path.c_str()) != 0) failure = systemError(path, errno);
    if (!failure.empty()) std::remove(temporary.c_str());
    return failure;
}

}  // namespace recorder
