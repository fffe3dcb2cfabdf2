// The spill buffer gives back exactly what was appended, from any offset, whether the bytes
// sit in memory, in the file or in between; a file that cannot be made fails the buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/spill_buffer.h"

namespace {

std::string readAll(const base::SpillBuffer& b, size_t piece) {
    std::string out;
    std::string chunk(piece, '\0');
    for (size_t n; (n = b.read(out.size(), chunk.data(), piece)) > 0;) out.append(chunk, 0, n);
    return out;
}

TEST(SpillBuffer, GivesBackEveryByteFromMemoryAndFile) {
    std::mt19937 random(7);
    for (size_t memory : {size_t{1}, size_t{16}, size_t{1000}, size_t{1} << 20}) {
        SCOPED_TRACE(memory);
        base::SpillBuffer b(memory);
        std::string expected;
        for (int i = 0; i < 2000; ++i) {
            std::string piece(random() % 50, static_cast<char>('a' + i % 26));
            expected += piece;
            ASSERT_TRUE(b.append(piece));
        }
        EXPECT_EQ(b.size(), expected.size());
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, expected.size() + 1})
            EXPECT_EQ(readAll(b, piece), expected) << "read in pieces of " << piece;
        base::SpillBuffer moved = std::move(b);
        EXPECT_EQ(readAll(moved, 333), expected);
    }
}

TEST(SpillBuffer, FailsWhenNoTemporaryFileCanBeMade) {
    const char* saved = std::getenv("TMPDIR");
    const std::string previous = saved ? saved : "";
    ::setenv("TMPDIR", "/nonexistent-kelvra-folder", 1);
    base::SpillBuffer b(4);
    EXPECT_TRUE(b.append("abc"));
    EXPECT_FALSE(b.append("defgh"));
    EXPECT_TRUE(b.failed());
    EXPECT_FALSE(b.append("x"));
    if (saved)
        ::setenv("TMPDIR", previous.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

}  // namespace
