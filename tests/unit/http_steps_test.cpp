// The outer steps working together in a chain: panic recovery, request log (line format,
// colours, which requests are logged) and CORS.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "http/app.h"
#include "http/steps.h"

namespace {

namespace asio = boost::asio;
using http::Context;

// The latency is right-aligned in 13 characters after one space: "1.5µs" has five, so eight more
// spaces fill the column. The µ counts as one character here although it takes two bytes in UTF-8.
TEST(RequestLogLine, Format) {
    struct Case {
        // Zero, a status not set yet, is printed as 200; a number below 100 is padded to three
        // places, so 5 becomes "  5".
        int status;
        std::string method;
        // In nanoseconds: 1500 prints as 1.5µs and 62500000000 as 1m2.5s.
        int64_t latency;
        bool colors;
        std::string line;
    };
    // The coloured rows cover each status class: 204 and 200 share a colour, and 100 gets the same
    // one as 500. A method without a colour of its own, here TRACE, is wrapped in the reset code.
    // The escape codes enclose just the status and the method and leave the padding as it is.
    const std::vector<Case> cases = {
        {200, "GET", 1500, false, "12:34:56 200 GET /p/x         1.5µs"},
        {0, "POST", 0, false, "12:34:56 200 POST /p/x            0s"},
        {5, "PUT", 2500000000, false, "12:34:56   5 PUT /p/x          2.5s"},
        {204, "GET", 999, true,
         "12:34:56 \x1b[92m204\x1b[0m \x1b[96mGET\x1b[0m /p/x         999ns"},
        {301, "DELETE", 1000000, true,
         "12:34:56 \x1b[94m301\x1b[0m \x1b[91mDELETE\x1b[0m /p/x           1ms"},
        {404, "PATCH", 62500000000, true,
         "12:34:56 \x1b[93m404\x1b[0m \x1b[97mPATCH\x1b[0m /p/x        1m2.5s"},
        {500, "HEAD", 1, true,
         "12:34:56 \x1b[91m500\x1b[0m \x1b[95mHEAD\x1b[0m /p/x           1ns"},
        {100, "OPTIONS", 1, true,
         "12:34:56 \x1b[91m100\x1b[0m \x1b[94mOPTIONS\x1b[0m /p/x           1ns"},
        {200, "TRACE", 1, true,
         "12:34:56 \x1b[92m200\x1b[0m \x1b[0mTRACE\x1b[0m /p/x           1ns"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(
            http::formatRequestLogLine("12:34:56", k.status, k.method, "/p/x", k.latency, k.colors),
            k.line);
    }
}

asio::awaitable<void> answerOk(Context& c) {
    c.json(200, json::object({{"ok", true}}));
    co_return;
}
// The co_return after the throw is never reached, but it makes the function a coroutine. The
// exception therefore surfaces where the chain awaits the handler, not at the plain call.
asio::awaitable<void> fail(Context&) {
    throw std::runtime_error("boom");
    co_return;
}
// Sets Vary ahead of the CORS step, to show that the step appends to an existing value.
asio::awaitable<void> setVary(Context& c) {
    c.setHeader("Vary", "Accept");
    co_await c.next();
}

class OuterStepsTest : public ::testing::Test {
  protected:
    // The order is what these tests check. Recovery is outermost, so it sees exceptions that pass
    // through the log step; the log step encloses CORS, so requests that CORS answers itself are
    // logged too. The "/vary" step must stand before CORS, or its header would not be there yet.
    OuterStepsTest() {
        app.use({http::recoverStep()});
        app.use({http::requestLogStep(http::RequestLogOptions{false, fds[1]})});
        app.use("/vary", {[](Context& c) { return setVary(c); }});
        app.use({http::corsStep()});
        app.get("/ok", {[](Context& c) { return answerOk(c); }});
        app.get("/vary", {[](Context& c) { return answerOk(c); }});
        app.get("/fail", {[](Context& c) { return fail(c); }});
    }
    // Unlike a bare dispatch, this chain answers errors itself, so nothing has to be copied from a
    // pending error. The returned reference is the member c, which the next call resets.
    Context& request(std::string method, std::string path) {
        c.reset();
        c.method_ = std::move(method);
        c.path_ = std::move(path);
        asio::io_context ioc;
        asio::co_spawn(ioc, app.dispatch(c), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        ioc.run();
        return c;
    }

    // The next line the request log writes (its own thread writes it, a moment later).
    std::string nextLine() {
        // One read may bring several lines or part of one. Reading goes on until a newline is
        // there, and what follows it stays in pending_: after "a\nb\n" the first call returns
        // "a\n" and the second "b\n" without reading again.
        while (pending_.find('\n') == std::string::npos) {
            pollfd p{fds[0], POLLIN, 0};
            // Waits at most five seconds, so a line that is never written makes the test fail
            // instead of hang.
            if (poll(&p, 1, 5000) <= 0) break;
            char buffer[4096];
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            pending_.append(buffer, static_cast<size_t>(n));
        }
        size_t end = pending_.find('\n');
        // On timeout or end of input the caller gets whatever partial text there is, possibly
        // none, and pending_ is left empty.
        if (end == std::string::npos) return std::exchange(pending_, {});
        std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return line;
    }

    std::string pending_;
    // Closed after the app, whose request log writes into it from its own thread.
    struct Pipe {
        Pipe() { EXPECT_EQ(pipe(fds), 0); }
        ~Pipe() {
            close(fds[0]);
            close(fds[1]);
        }
        int fds[2] = {-1, -1};
    } pipe_;
    // A shortcut into pipe_, so it has to be declared after it.
    int* fds = pipe_.fds;
    http::App app;
    Context c;
};

TEST_F(OuterStepsTest, AnsweredRequestIsLoggedWithCorsHeaders) {
    Context& r = request("GET", "/ok");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.responseHeader("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.responseHeader("Vary"), "Origin");
    std::string line = nextLine();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d 200 GET /ok +\S+\n)"))) << line;
    // The prefix has 21 bytes including the space, then come 13 columns and the newline, 35 in
    // all. With a µ in the latency the line is 36 bytes, since size() counts bytes and not
    // characters.
    EXPECT_EQ(line.size(), std::string("00:00:00 200 GET /ok ").size() + 13 + 1 +
                               (line.find("µ") != std::string::npos ? 1 : 0));

    request("GET", "/vary");
    EXPECT_EQ(c.responseHeader("Vary"), "Accept, Origin");
}

// The error becomes an answer before control returns to the log step, so the line shows the final
// 404 or 405 and no error is left pending. A route added with get() also allows HEAD, as the Allow
// header shows.
TEST_F(OuterStepsTest, RoutingErrorsAreAnsweredInsideTheLogStep) {
    Context& r = request("GET", "/nope");
    EXPECT_FALSE(r.pendingError());
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.responseHeader("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.responseBody(), "Cannot GET /nope");
    EXPECT_EQ(r.responseHeader("Access-Control-Allow-Origin"), "*");
    EXPECT_NE(nextLine().find(" 404 GET /nope "), std::string::npos);

    request("POST", "/ok");
    EXPECT_EQ(c.status(), 405);
    EXPECT_EQ(c.responseHeader("Allow"), "GET, HEAD");
    EXPECT_NE(nextLine().find(" 405 POST /ok "), std::string::npos);
}

TEST_F(OuterStepsTest, PanicBecomes500WithoutLogLine) {
    Context& r = request("GET", "/fail");
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(r.responseBody(), "boom");
    EXPECT_EQ(r.responseHeader("Content-Type"), "text/plain; charset=utf-8");
    // The headers set before the handler threw survive the recovery.
    EXPECT_EQ(r.responseHeader("Access-Control-Allow-Origin"), "*");

    // The next line written is that of the next request.
    request("GET", "/ok");
    EXPECT_EQ(c.status(), 200);
    // Lines arrive in request order, so a line for "/fail" would have come out here first.
    EXPECT_NE(nextLine().find(" 200 GET /ok "), std::string::npos);
}

TEST_F(OuterStepsTest, OptionsIsAnsweredByCors) {
    Context& r = request("OPTIONS", "/anything/at/all");
    EXPECT_EQ(r.status(), 204);
    EXPECT_EQ(r.responseBody(), "");
    // Compared as a whole list, so an extra header or another order fails too. The path has no
    // route: CORS answers before routing matters.
    const std::vector<http::Header> expected = {
        {"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"},
        {"Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization"},
    };
    EXPECT_EQ(r.responseHeaders(), expected);
    EXPECT_NE(nextLine().find(" 204 OPTIONS /anything/at/all "), std::string::npos);
}

}  // namespace

namespace {

// Lines from several threads at once: none lost (the last ones are flushed when the step
// goes), none torn, and each thread's lines in its own order.
TEST(RequestLogOutput, ConcurrentLinesAreWholeOrderedAndFlushed) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    constexpr int kThreads = 4;
    constexpr int kRequests = 3000;
    {
        // The app lives in this inner block so that its log step is destroyed, and its last lines
        // flushed, before the file is read.
        http::App app;
        app.use({http::requestLogStep(http::RequestLogOptions{false, fileno(file)})});
        app.use({[](Context& c) { return answerOk(c); }});
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The threads share the app, while each has its own io_context and each request its
            // own Context. The index t is captured by value, because the loop variable changes
            // while the threads run.
            threads.emplace_back([&app, t] {
                asio::io_context ioc;
                for (int i = 0; i < kRequests; ++i) {
                    auto c = std::make_unique<Context>();
                    c->method_ = "GET";
                    c->path_ = "/t" + std::to_string(t) + "/" + std::to_string(i);
                    // The exception is ignored here; a request that left no line shows up in the
                    // count at the end.
                    asio::co_spawn(ioc, app.dispatch(*c), [](std::exception_ptr) {});
                    ioc.run();
                    // run() leaves the context stopped when its work is done. Without the restart
                    // the next run() would return at once.
                    ioc.restart();
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    std::rewind(file);
    // Holds, for each thread, the request number its next line must have. After "/t2/0" the next
    // line of thread 2 has to be "/t2/1", so a lost, repeated or swapped line is noticed at once.
    std::vector<int> next(kThreads, 0);
    std::regex line(R"(\d\d:\d\d:\d\d 200 GET /t(\d)/(\d+) +\S+)");
    char buffer[256];
    int lines = 0;
    while (std::fgets(buffer, sizeof buffer, file)) {
        std::string text(buffer);
        // A line longer than the buffer would arrive without its newline and fail here, as would a
        // last line cut short.
        ASSERT_TRUE(text.ends_with("\n")) << text;
        text.pop_back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << text;
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kRequests);
    std::fclose(file);
}

}  // namespace
