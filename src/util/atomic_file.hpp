// A file replaced whole or not at all. The content goes to a temporary file
// in the same folder (PATH.tmp-<process id>-<n>, so that the rename stays on
// one file system); commit() flushes it to the disk and renames it over
// PATH. A crash, a full disk or any failed write before then leaves PATH as
// it was (or absent), never cut short; a failed or abandoned file removes
// its temporary file. The folder is created first when missing, with its
// parents. A PATH that is a link replaces the file the link names; one that
// is a device or a pipe is written in place; a folder fails to open. A write
// past the file-size limit (ulimit -f) fails like any other ("writing: File
// too large"): SIGXFSZ is held off the writing thread while it writes.
#ifndef QUORVANE_UTIL_ATOMIC_FILE_HPP
#define QUORVANE_UTIL_ATOMIC_FILE_HPP

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

namespace util {

class AtomicFile {
public:
    // Opens the temporary file; check ok() (the failure says why not).
    explicit AtomicFile(const std::string& path);
    // Without a successful commit, removes the temporary file.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The stream to write the content to (binary: no line-end translation).
    std::ostream& stream() { return stream_; }
    // False once opening or writing failed.
    bool ok() const;
    // Closes, syncs and renames the file into place. False when any step
    // failed: the temporary file is removed and PATH left as it was.
    bool commit();
    // What failed ("<step>: <system error>"), empty while nothing did.
    std::string failure() const;

    const std::string& path() const { return path_; }

    class Buffer;

private:
    bool open(const std::string& name, int flags);
    void fail(const char* step, int error);
    void removeTemporary();

    std::string path_;
    std::string target_;     // the file replaced: the path, or the file its link names
    std::string temporary_;  // empty when writing in place
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
    std::string failure_;
    bool committed_ = false;
};

// Writes `size` bytes to `path` through an AtomicFile. Empty when written,
// else what failed.
std::string writeFileAtomically(const std::string& path, const void* data, std::size_t size);

}  // namespace util

#endif
