// The security-headers step.
#include "security/security_headers.h"

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace security {

namespace {

// Provides a request step that sets a fixed group of security headers on the response and then
// passes control on with c.next(). One header depends on the request: forwardedProtocol works out
// the client's scheme from the proxy headers, and only "https" adds Strict-Transport-Security.
// Header names are compared without regard to ASCII case, as HTTP requires.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

boost::asio::awaitable<void> securityHeaders(http::Context& c) {
    c.setHeader("X-Frame-Options", "DENY");
    c.setHeader("X-Content-Type-Options", "nosniff");
    c.setHeader("X-XSS-Protection", "1; mode=block");
    c.setHeader("Content-Security-Policy",
                "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                "'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:; "
                "connect-src 'self' wss: https:");
    // Only the forwarding headers can say https: the server itself never listens with TLS.
    if (forwardedProtocol(c.headers()) == "https") {
        // The max-age is 365 days of 86400 seconds.
        c.setHeader("Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload");
    }
    c.setHeader("Referrer-Policy", "strict-origin-when-cross-origin");
    c.setHeader("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
    c.setHeader("Server", "");
    // The headers are set before this call so that they are in place when later steps produce the
    // response.
    co_await c.next();
}

}  // namespace

// Starts from "http" and lets the last matching header win, whichever name it has. The views point
// into requestHeaders, so the result is copied into a string on return.
std::string forwardedProtocol(const std::vector<http::Header>& requestHeaders) {
    std::string_view protocol = "http";
    for (const auto& [name, value] : requestHeaders) {
        std::string_view v = value;
        if (equalsIgnoreCase(name, "X-Forwarded-Proto") ||
            equalsIgnoreCase(name, "X-Forwarded-Protocol")) {
            // A chain of proxies may list several schemes: "https,http" gives "https". Without a
            // comma find returns npos and the whole value is taken.
            protocol = v.substr(0, v.find(','));
        } else if (equalsIgnoreCase(name, "X-Forwarded-Ssl")) {
            // Any other value leaves the scheme found so far unchanged.
            if (v == "on") protocol = "https";
        } else if (equalsIgnoreCase(name, "X-Url-Scheme")) {
            protocol = v;
        }
    }
    return std::string(protocol);
}

http::Step SecurityHeaders() {
    return [](http::Context& c) { return securityHeaders(c); };
}

}  // namespace security
