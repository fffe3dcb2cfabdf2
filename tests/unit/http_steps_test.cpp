// The outer steps working together in a chain: panic recovery, request log (line format,
// colours, which requests are logged) and CORS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>
#include <stdexcept>
#include <string>

#include "http/app.h"
#include "http/steps.h"

namespace {

namespace asio = boost::asio;
using http::Context;

TEST(RequestLogLine, Format) {
    struct Case {
        int status;
        std::string method;
        int64_t latency;
        bool colors;
        std::string line;
    };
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
asio::awaitable<void> fail(Context&) {
    throw std::runtime_error("boom");
    co_return;
}
asio::awaitable<void> setVary(Context& c) {
    c.setHeader("Vary", "Accept");
    co_await c.next();
}

class OuterStepsTest : public ::testing::Test {
  protected:
    OuterStepsTest() {
        EXPECT_EQ(pipe(fds), 0);
        app.use({http::recoverStep()});
        app.use({http::requestLogStep(http::RequestLogOptions{false, fds[1]})});
        app.use("/vary", {[](Context& c) { return setVary(c); }});
        app.use({http::corsStep()});
        app.get("/ok", {[](Context& c) { return answerOk(c); }});
        app.get("/vary", {[](Context& c) { return answerOk(c); }});
        app.get("/fail", {[](Context& c) { return fail(c); }});
    }
    ~OuterStepsTest() override {
        close(fds[0]);
        close(fds[1]);
    }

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

    // What the request log has written so far.
    std::string logged() {
        std::string out;
        char buffer[4096];
        for (;;) {
            // The write end stays open: write one marker so that read never blocks.
            EXPECT_EQ(write(fds[1], "#", 1), 1);
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
            if (out.back() == '#') {
                out.pop_back();
                break;
            }
        }
        return out;
    }

    int fds[2] = {-1, -1};
    http::App app;
    Context c;
};

TEST_F(OuterStepsTest, AnsweredRequestIsLoggedWithCorsHeaders) {
    Context& r = request("GET", "/ok");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.responseHeader("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.responseHeader("Vary"), "Origin");
    std::string line = logged();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d 200 GET /ok +\S+\n)"))) << line;
    EXPECT_EQ(line.size(), std::string("00:00:00 200 GET /ok ").size() + 13 + 1 +
                               (line.find("µ") != std::string::npos ? 1 : 0));

    request("GET", "/vary");
    EXPECT_EQ(c.responseHeader("Vary"), "Accept, Origin");
}

TEST_F(OuterStepsTest, RoutingErrorsAreAnsweredInsideTheLogStep) {
    Context& r = request("GET", "/nope");
    EXPECT_FALSE(r.pendingError());
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.responseHeader("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.responseBody(), "Cannot GET /nope");
    EXPECT_EQ(r.responseHeader("Access-Control-Allow-Origin"), "*");
    EXPECT_NE(logged().find(" 404 GET /nope "), std::string::npos);

    request("POST", "/ok");
    EXPECT_EQ(c.status(), 405);
    EXPECT_EQ(c.responseHeader("Allow"), "GET, HEAD");
    EXPECT_NE(logged().find(" 405 POST /ok "), std::string::npos);
}

TEST_F(OuterStepsTest, PanicBecomes500WithoutLogLine) {
    Context& r = request("GET", "/fail");
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(r.responseBody(), "boom");
    EXPECT_EQ(r.responseHeader("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.responseHeader("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(logged(), "");

    request("GET", "/ok");
    EXPECT_EQ(c.status(), 200);
    EXPECT_NE(logged().find(" 200 GET /ok "), std::string::npos);
}

TEST_F(OuterStepsTest, OptionsIsAnsweredByCors) {
    Context& r = request("OPTIONS", "/anything/at/all");
    EXPECT_EQ(r.status(), 204);
    EXPECT_EQ(r.responseBody(), "");
    const std::vector<http::Header> expected = {
        {"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"},
        {"Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization"},
    };
    EXPECT_EQ(r.responseHeaders(), expected);
    EXPECT_NE(logged().find(" 204 OPTIONS /anything/at/all "), std::string::npos);
}

}  // namespace
