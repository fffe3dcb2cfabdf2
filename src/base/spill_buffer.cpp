// The spill buffer: an unnamed file in the temporary folder (O_TMPFILE, else a named file
// removed at once), written in large pieces and read with pread.
#include "base/spill_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace base {

namespace {

std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

int openTemporaryFile() {
    const std::string folder = temporaryFolder();
#ifdef O_TMPFILE
    // A folder whose file system has no O_TMPFILE support makes this fail, and the named file
    // below is tried instead.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string path = folder + "/kelvra-answer-XXXXXX";
    int named = ::mkostemp(path.data(), O_CLOEXEC);
    // Only the name goes; the data lives until the descriptor is closed, so nothing stays behind
    // even after a crash.
    if (named >= 0) ::unlink(path.c_str());
    return named;
}

}  // namespace

SpillBuffer::SpillBuffer(size_t memoryBytes) : memoryBytes_(memoryBytes) {}

SpillBuffer::~SpillBuffer() { close(); }

// The source's descriptor becomes -1, so its destructor does not close the file that now belongs
// here.
SpillBuffer::SpillBuffer(SpillBuffer&& other) noexcept
    : memoryBytes_(other.memoryBytes_),
      memory_(std::move(other.memory_)),
      pending_(std::move(other.pending_)),
      fd_(std::exchange(other.fd_, -1)),
      fileBytes_(std::exchange(other.fileBytes_, 0)),
      failed_(other.failed_) {}

SpillBuffer& SpillBuffer::operator=(SpillBuffer&& other) noexcept {
    if (this != &other) {
        close();
        memoryBytes_ = other.memoryBytes_;
        memory_ = std::move(other.memory_);
        pending_ = std::move(other.pending_);
        fd_ = std::exchange(other.fd_, -1);
        fileBytes_ = std::exchange(other.fileBytes_, 0);
        failed_ = other.failed_;
    }
    return *this;
}

void SpillBuffer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The order of the bytes is memory_, then the file, then pending_. With memoryBytes_ = 4, "abcdef"
// leaves "abcd" in memory and "ef" pending; "gh" then makes four pending bytes, which flush()
// writes at file offset 0.
bool SpillBuffer::append(std::string_view bytes) {
    if (failed_) return false;
    // Once any byte has gone past memory_, later ones must not go there, or they would be read
    // back ahead of earlier ones.
    if (fd_ < 0 && pending_.empty()) {
        const size_t room = memoryBytes_ - std::min(memoryBytes_, memory_.size());
        const size_t kept = std::min(room, bytes.size());
        memory_.append(bytes.substr(0, kept));
        bytes.remove_prefix(kept);
    }
    pending_.append(bytes);
    return pending_.size() < memoryBytes_ || flush();
}

bool SpillBuffer::flush() {
    if (fd_ < 0) fd_ = openTemporaryFile();
    if (fd_ < 0) {
        failed_ = true;
        return false;
    }
    size_t written = 0;
    while (written < pending_.size()) {
        // fileBytes_ moves on only after the whole of pending_ is written, so a failure halfway
        // leaves size() and the readable bytes as they were.
        ssize_t n = ::pwrite(fd_, pending_.data() + written, pending_.size() - written,
                             static_cast<off_t>(fileBytes_ + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    fileBytes_ += written;
    pending_.clear();
    return true;
}

// Each call serves one of the three parts only, so a read across a boundary comes back short and
// the caller goes on from the new offset. In the example at append(), six bytes asked at offset 2
// give just "cd".
size_t SpillBuffer::read(size_t offset, char* out, size_t n) const {
    size_t copied = 0;
    if (offset < memory_.size()) {
        copied = std::min(n, memory_.size() - offset);
        std::memcpy(out, memory_.data() + offset, copied);
        return copied;
    }
    // From here the offset counts from the start of the file, and further down from the start of
    // pending_.
    offset -= memory_.size();
    if (offset < fileBytes_) {
        const size_t want = std::min(n, fileBytes_ - offset);
        for (;;) {
            ssize_t got = ::pread(fd_, out, want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            return got > 0 ? static_cast<size_t>(got) : 0;
        }
    }
    offset -= fileBytes_;
    if (offset < pending_.size()) {
        copied = std::min(n, pending_.size() - offset);
        std::memcpy(out, pending_.data() + offset, copied);
    }
    return copied;
}

}  // namespace base
