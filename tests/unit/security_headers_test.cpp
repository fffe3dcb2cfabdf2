// The security-headers step: its headers in order, HSTS only behind an HTTPS proxy, no
// Server header, and the rest of the chain still runs.
#include "security/security_headers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/app.h"

namespace {

// Runs the security-headers step inside a small app and compares the response headers it leaves,
// then tests forwardedProtocol directly on header lists. The helper run chains serverHeaderFirst,
// the step and this handler, dispatches a hand-filled context on a local io_context and returns
// status and headers. A 200 therefore shows that the step passed control on.
boost::asio::awaitable<void> answer(http::Context& c) {
    c.json(200, json::object({{"ok", true}}));
    co_return;
}

// A Server header set before the step is dropped too.
boost::asio::awaitable<void> serverHeaderFirst(http::Context& c) {
    c.setHeader("Server", "early");
    co_await c.next();
}

std::vector<http::Header> run(std::vector<http::Header> requestHeaders, int& status) {
    http::App app;
    // Must be registered before the step, so that a Server header is already there for it to
    // remove.
    app.use({serverHeaderFirst});
    app.use({security::SecurityHeaders()});
    app.get("/x", {[](http::Context& c) { return answer(c); }});
    http::Context c;
    c.method_ = "GET";
    c.path_ = "/x";
    c.requestHeaders_ = std::move(requestHeaders);
    // Starting from 0 means the 200 expected later can come only from the handler.
    c.status_ = 0;
    boost::asio::io_context io;
    // With detached, an exception from the chain is dropped, so it would show only as a wrong
    // status or missing headers.
    boost::asio::co_spawn(io, app.dispatch(c), boost::asio::detached);
    io.run();
    status = c.status();
    std::vector<http::Header> out;
    for (const auto& h : c.responseHeaders()) {
        // The JSON answer brings its own Content-Type, which is not part of the step's table.
        if (h.first != "Content-Type") out.push_back(h);
    }
    return out;
}

const std::string kCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; font-src 'self' data:; connect-src 'self' wss: https:";

TEST(SecurityHeaders, SetsTheTableInOrderAndRunsTheRestOfTheChain) {
    int status = 0;
    auto plain = run({}, status);
    EXPECT_EQ(status, 200);
    const std::vector<http::Header> want = {
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-XSS-Protection", "1; mode=block"},
        {"Content-Security-Policy", kCSP},
        {"Referrer-Policy", "strict-origin-when-cross-origin"},
        {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
    };
    // Whole-vector equality also checks order and extras, so a surviving Server header or an HSTS
    // header on plain HTTP fails here.
    EXPECT_EQ(plain, want);

    auto https = run({{"X-Forwarded-Proto", "https"}}, status);
    std::vector<http::Header> withHSTS = want;
    // Index 4 puts HSTS right after Content-Security-Policy and before Referrer-Policy.
    withHSTS.insert(withHSTS.begin() + 4,
                    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload"});
    EXPECT_EQ(https, withHSTS);
}

TEST(ForwardedProtocol, LastForwardingHeaderWins) {
    struct Case {
        std::vector<http::Header> headers;
        std::string want;
    };
    // Without a usable header the answer is "http". X-Forwarded-Proto is cut at the first comma,
    // so "http,https" gives "http", while X-Url-Scheme is kept whole. Header names match in either
    // case, but values keep theirs, and just the exact "on" counts for X-Forwarded-Ssl.
    const Case cases[] = {
        {{}, "http"},
        {{{"Host", "x"}, {"X-Forwarded-Proto", "https"}}, "https"},
        {{{"x-forwarded-proto", "https"}}, "https"},
        {{{"X-Forwarded-Proto", "https, http"}}, "https"},
        {{{"X-Forwarded-Proto", "http,https"}}, "http"},
        {{{"X-Forwarded-Proto", "HTTPS"}}, "HTTPS"},
        {{{"X-Forwarded-Protocol", "https"}}, "https"},
        {{{"X-Forwarded-Ssl", "on"}}, "https"},
        {{{"X-Forwarded-Ssl", "ON"}}, "http"},
        {{{"X-Forwarded-Ssl", "off"}, {"X-Url-Scheme", "https"}}, "https"},
        {{{"X-Url-Scheme", "https, http"}}, "https, http"},
        {{{"X-Forwarded-Proto", "https"}, {"X-Url-Scheme", "http"}}, "http"},
        {{{"X-Forwarded-Ssl", "on"}, {"X-Forwarded-Proto", "http"}}, "http"},
        // "off" says nothing, so the earlier header stands.
        {{{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Ssl", "off"}}, "https"},
        {{{"X-Forwarded-Host", "https"}}, "http"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
        EXPECT_EQ(security::forwardedProtocol(c.headers), c.want) << shown;
    }
}

}  // namespace
