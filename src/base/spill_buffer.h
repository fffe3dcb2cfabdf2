// Bytes appended in order and read back from any offset: the first ones held in memory, the
// rest in an unnamed temporary file, so that an answer of any size takes a bounded amount of
// memory while it is built.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

class SpillBuffer {
  public:
    // Up to `memoryBytes` stay in memory (and up to as much again waits to be written).
    explicit SpillBuffer(size_t memoryBytes = size_t{1} << 20);
    ~SpillBuffer();
    SpillBuffer(SpillBuffer&& other) noexcept;
    SpillBuffer& operator=(SpillBuffer&& other) noexcept;
    SpillBuffer(const SpillBuffer&) = delete;
    SpillBuffer& operator=(const SpillBuffer&) = delete;

    // False when the temporary file could not be made or written (a full disk); the buffer
    // has failed then and takes nothing more.
    bool append(std::string_view bytes);
    bool failed() const { return failed_; }
    size_t size() const { return memory_.size() + fileBytes_ + pending_.size(); }

    // Copies up to `n` bytes from `offset` into `out`; the number copied (0 at the end, or
    // when the file cannot be read).
    size_t read(size_t offset, char* out, size_t n) const;

  private:
    bool flush();
    void close();

    size_t memoryBytes_;
    std::string memory_;   // the first bytes
    std::string pending_;  // bytes after the file's, not yet written
    int fd_ = -1;
    size_t fileBytes_ = 0;
    bool failed_ = false;
};

}  // namespace base
