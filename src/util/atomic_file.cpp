#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <streambuf>
#include <vector>

#include "util/files.hpp"

namespace util {

namespace {

// Keeps SIGXFSZ from the calling thread while it writes: a write past the
// file-size limit (ulimit -f) then fails with EFBIG and is reported like
// any failed write, where the signal's default action would end the process
// with nothing said. Held in this thread's signal mask, not by the process's
// disposition, so that other threads, and writers elsewhere, keep theirs.
// The signal a write raised meanwhile is taken back before the mask is
// restored; one already pending is left as it was.
class FileSizeSignalHold {
public:
    FileSizeSignalHold() {
        sigemptyset(&signal_);
        sigaddset(&signal_, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &signal_, &previous_);
        wasPending_ = pending();
    }
    ~FileSizeSignalHold() {
        if (!wasPending_ && pending()) {
            const timespec now{0, 0};
            sigtimedwait(&signal_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    FileSizeSignalHold(const FileSizeSignalHold&) = delete;
    FileSizeSignalHold& operator=(const FileSizeSignalHold&) = delete;

private:
    static bool pending() {
        sigset_t set;
        return sigpending(&set) == 0 && sigismember(&set, SIGXFSZ) == 1;
    }

    sigset_t signal_;
    sigset_t previous_;
    bool wasPending_ = false;
};

}  // namespace

// A write buffer over a file descriptor that keeps the system error of the
// first failed write.
class AtomicFile::Buffer : public std::streambuf {
public:
    explicit Buffer(int fd) : fd_(fd), data_(kSize) { setp(data_.data(), data_.data() + data_.size()); }
    ~Buffer() override { close(); }

    int fd() const { return fd_; }
    int error() const { return error_; }

    // Writes what is buffered; false (with error()) when a write failed.
    bool flush() {
        const FileSizeSignalHold hold;
        const char* next = pbase();
        while (error_ == 0 && next < pptr()) {
            const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(pptr() - next));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error_ = written < 0 ? errno : EIO;
                break;
            }
            next += written;
        }
        setp(data_.data(), data_.data() + data_.size());
        return error_ == 0;
    }

    // Closes the descriptor; false when closing reported an error.
    bool close() {
        if (fd_ < 0) return true;
        const int result = ::close(fd_);
        fd_ = -1;
        if (result != 0 && error_ == 0) error_ = errno;
        return result == 0;
    }

protected:
    int_type overflow(int_type c) override {
        if (!flush()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    int sync() override { return flush() ? 0 : -1; }

private:
    static constexpr std::size_t kSize = 1 << 16;
    int fd_;
    int error_ = 0;
    std::vector<char> data_;
};

namespace {

std::atomic<unsigned long long> temporaryCount{0};

// The folder part of a path ("." without one).
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : path_(path), stream_(nullptr) {
    // A link is followed: the file it names is replaced, the link stays.
    std::string target = path;
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    if (::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) {
            fail("opening", EISDIR);
            return;
        }
        // A device or a pipe is written in place: there is nothing to replace.
        open(target, O_WRONLY | O_TRUNC | O_CLOEXEC);
        return;
    }
    const std::string folder = folderOf(target);
    if (!isDirectory(folder) && !createDirectories(folder)) {
        // Something that is no folder is in the way.
        fail("creating its folder", errno == EEXIST ? ENOTDIR : errno);
        return;
    }
    target_ = target;
    temporary_ = target + ".tmp-" + std::to_string(static_cast<long long>(::getpid())) + "-" +
        std::to_string(temporaryCount.fetch_add(1));
    if (!open(temporary_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC)) temporary_.clear();
}

bool AtomicFile::open(const std::string& name, int flags) {
    const int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0) {
        fail("opening", errno);
        return false;
    }
    buffer_ = std::make_unique<Buffer>(fd);
    stream_.rdbuf(buffer_.get());
    return true;
}

AtomicFile::~AtomicFile() {
    if (!committed_) removeTemporary();
}

bool AtomicFile::ok() const { return failure_.empty() && buffer_ && buffer_->error() == 0 && !stream_.fail(); }

bool AtomicFile::commit() {
    if (!failure_.empty() || !buffer_) return false;
    stream_.flush();
    const bool inPlace = temporary_.empty();
    if (!buffer_->flush() || stream_.fail()) {
        fail("writing", buffer_->error() != 0 ? buffer_->error() : EIO);
    } else if (!inPlace && ::fsync(buffer_->fd()) != 0) {
        fail("syncing", errno);
    } else if (!buffer_->close()) {
        fail("closing", buffer_->error());
    } else if (!inPlace && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        fail("renaming it into place", errno);
    }
    if (!failure_.empty()) {
        removeTemporary();
        return false;
    }
    committed_ = true;
    if (inPlace) return true;
    // The rename itself reaches the disk with the folder (best effort: a
    // crash loses at most the new name, never the old file's content).
    const int folder = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

std::string AtomicFile::failure() const {
    if (!failure_.empty()) return failure_;
    if (buffer_ && buffer_->error() != 0) return std::string("writing: ") + std::strerror(buffer_->error());
    return stream_.fail() ? "writing failed" : "";
}

void AtomicFile::fail(const char* step, int error) {
    if (failure_.empty()) failure_ = std::string(step) + ": " + std::strerror(error != 0 ? error : EIO);
}

void AtomicFile::removeTemporary() {
    if (buffer_) buffer_->close();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

std::string writeFileAtomically(const std::string& path, const void* data, std::size_t size) {
    AtomicFile file(path);
    file.stream().write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return file.commit() ? "" : file.failure();
}

}  // namespace util
