// The standard logger: line shape, one write per line under concurrency, fatal exit.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

// Points standard error at a temporary file while alive; text() reads what was written.
class StderrCapture {
  public:
    StderrCapture() {
        char name[] = "/tmp/base_log_test_XXXXXX";
        // mkstemp writes the chosen name over the X's, so `name` is a writable array and is copied
        // into path_ only after the call.
        fd_ = mkstemp(name);
        path_ = name;
        // The duplicate has to be taken before dup2 replaces descriptor 2, since the destructor
        // gives standard error back from it.
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fd_);
        unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

const std::string kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(Log, PrefixesDateAndEndsEachMessageWithOneNewline) {
    StderrCapture capture;
    base::log::printf("started %d %s", 42, "ok");
    base::log::printf("already terminated\n");
    base::log::printf("%s", "");
    const std::string text = capture.text();
    const std::regex expected(kPrefix + "started 42 ok\n" + kPrefix + "already terminated\n" +
                              kPrefix + "\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(Log, ConcurrentLinesNeverInterleave) {
    StderrCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // A line comes to 23 + 3000 + 4 bytes and a newline, 3028 in all, long enough for a line put
    // out in several writes to be split by another thread.
    const std::string payload(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i) base::log::printf("t%d %s end", t, payload.c_str());
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream lines(capture.text());
    const std::regex prefix(kPrefix + "t[0-7] ");
    const std::string rest = payload + " end";
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // The 23 bytes are 20 of date and time with their spaces and 3 of thread tag, such as "t5
        // ". The size is checked first because substr(23) would throw on a shorter line.
        ASSERT_EQ(line.size(), 23 + rest.size()) << "line " << count;
        ASSERT_TRUE(std::regex_match(line.substr(0, 23), prefix)) << "line " << count;
        ASSERT_EQ(line.substr(23), rest) << "line " << count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDeathTest, FatalWritesLineAndExitsAtOnce) {
    // EXPECT_EXIT runs the block in a child process. The pattern is anchored at both ends, so
    // output from the atexit handler would break the match; that tells an immediate exit from a
    // plain exit(1).
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("atexit handler ran\n", stderr); });
            base::log::fatalf("cannot start: %s", "boom");
        },
        ::testing::ExitedWithCode(1), "^" + kPrefix + "cannot start: boom\n$");
}

}  // namespace
