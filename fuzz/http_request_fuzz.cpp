// Any bytes as what a client sends on one connection (one request, or several in a row),
// served by http::Server's connection loop over one end of a socketpair: request heads read
// with Beast, the chain started on the head, bodies read on demand within the body budget,
// keep-alive and pipelining, chunked bodies, Expect: 100-continue and the limits. The chain
// is a small one like the server's: the outer steps (recovery, request log, CORS), the health
// check, the security headers, a head step that refuses requests without the right token, and
// handlers that decode the body (an alert, JSON, form or XML), read it or leave it, then the
// 404. The client writes the bytes in pieces and reads what comes back until the server
// closes. Input: a byte giving the size of the pieces (0: all at once), then the bytes.
//
// Properties, against the requests a separate Beast parser finds in the same bytes (without
// the server's limits): every request the chain sees is the next one the client sent, head
// and all; a handler behind the token step runs only with the token, and only with the whole
// body the client sent; what the server writes is a series of well-formed HTTP/1.1 responses
// and nothing else (status line, one Date, no Server, Content-Length exactly when a body may
// follow, no body for HEAD), each answering the next request in order, with no more of them
// than there are requests, apart from one plain refusal that closes the connection; nothing
// follows a "Connection: close", which a request that does not keep the connection alive
// always gets; an HTTP/1.0 request kept alive hears "Connection: keep-alive"; the server hangs
// up without saying so only once every request has its answer; the limits refuse only heads
// and bodies over them; a 100 Continue comes only for an HTTP/1.1 request that asked and
// whose body a step wanted, and a final response follows it; no body waits for room (one
// connection never fills the budget), and every body's room is given back.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "http/app.h"
#include "http/server.h"
#include "http/steps.h"
#include "http/text.h"
#include "json/writer.h"
#include "security/security_headers.h"
#include "server/fleet.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using http::Context;

constexpr std::string_view kToken = "Bearer fuzz-token";
// Small limits, so that inputs reach them; the budget holds any body within the limit, with
// the copy decoding needs.
constexpr size_t kBodyLimit = 64 * 1024;
constexpr size_t kBodyBudget = 2 * kBodyLimit;
constexpr size_t kHeaderLimit = 4096;

// A request as the separate parser reads it from the client's bytes.
struct SentRequest {
    std::string method;
    std::string target;
    std::vector<http::Header> headers;
    size_t headSize = 0;         // request line to the empty line
    uint64_t contentLength = 0;  // 0 without one
    uint64_t chunkedSize = 0;    // the sizes of the chunks begun
    std::string body;
    bool complete = false;  // the body too (else only the head had arrived)
    bool http10 = false;
    bool keepAlive = true;
    bool expectsContinue = false;
};

bool isKnownMethod(std::string_view method) {
    for (std::string_view m : http::kMethods) {
        if (m == method) return true;
    }
    return false;
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// Feeds the parser from the front of `bytes` until it has the head (or with `wholeBody`, the
// whole message), the bytes run out or it fails.
void parseFrom(Parser& parser, std::string_view& bytes, bool wholeBody, beast::error_code& ec) {
    parser.eager(wholeBody);
    while (!bytes.empty() && !(wholeBody ? parser.is_done() : parser.is_header_done())) {
        size_t used = parser.put(asio::const_buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            if (used == 0) return;
            continue;
        }
        if (ec) return;
    }
    if (!ec && bytes.empty() && parser.got_some() && !parser.is_done()) parser.put_eof(ec);
}

// The requests in `bytes`, in order: each whole one, then one whose head is whole but not its
// body, if the bytes end there. Stops at the first that does not parse.
std::vector<SentRequest> requestsIn(std::string_view bytes) {
    std::vector<SentRequest> out;
    for (;;) {
        Parser parser;
        parser.header_limit(std::numeric_limits<std::uint32_t>::max());
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // The server's parser refuses a chunk as soon as its size line passes the limit.
        uint64_t chunked = 0;
        auto onChunk = [&chunked](std::uint64_t size, std::string_view, beast::error_code&) {
            chunked += size;
        };
        parser.on_chunk_header(onChunk);
        beast::error_code ec;
        const size_t before = bytes.size();
        parseFrom(parser, bytes, false, ec);
        if (!parser.is_header_done()) return out;
        const auto& message = parser.get();
        SentRequest& r = out.emplace_back();
        r.headSize = before - bytes.size();
        r.contentLength = parser.content_length().value_or(0);
        r.method.assign(message.method_string());
        r.target.assign(message.target());
        // The fields of the head only: a chunked body's trailer joins them later.
        for (const auto& field : message) {
            r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        r.http10 = message.version() < 11;
        r.keepAlive = message.keep_alive();
        r.expectsContinue = http::iequals(message[bhttp::field::expect], "100-continue");
        if (!ec) parseFrom(parser, bytes, true, ec);
        r.body = message.body();
        r.chunkedSize = chunked;
        r.complete = !ec && parser.is_done();
        if (!r.complete || bytes.empty()) return out;
    }
}

// What the current input's connection has done so far.
struct Run {
    std::vector<SentRequest> sent;
    std::vector<size_t> dispatchable;  // the sent requests with a known method
    size_t dispatched = 0;
    std::vector<bool> bodyWanted;  // by dispatch: a step that needs the body was reached

    void reset(std::string_view bytes) {
        sent = requestsIn(bytes);
        dispatchable.clear();
        for (size_t i = 0; i < sent.size(); ++i) {
            if (isKnownMethod(sent[i].method)) dispatchable.push_back(i);
        }
        dispatched = 0;
        bodyWanted.assign(dispatchable.size(), false);
    }
};
Run run;

std::string decimal(size_t n) { return std::to_string(n); }

// The first step: the request must be the next one the client sent. Its dispatch number goes
// into a local and into the X-Seq response header, so that the answer can be matched to it.
asio::awaitable<void> noteDispatch(Context& c) {
    const size_t n = run.dispatched++;
    fuzz::require(n < run.dispatchable.size(), "the chain sees only requests the client sent",
                  c.method(), c.path());
    const SentRequest& sent = run.sent[run.dispatchable[n]];
    std::string target(c.path());
    if (!c.rawQuery().empty() || sent.target.find('?') != std::string::npos) {
        target += '?';
        target += c.rawQuery();
    }
    fuzz::require(c.method() == sent.method && target == sent.target,
                  "the chain sees the next request sent", std::string(c.method()) + " " + target,
                  sent.method + " " + sent.target);
    fuzz::require(c.headers() == sent.headers, "the chain sees the request's header fields");
    fuzz::require(c.body().empty(), "the chain starts before the body is read");
    fuzz::require(sent.headSize <= kHeaderLimit && sent.contentLength <= kBodyLimit,
                  "a request over the limits never reaches the chain");
    c.setLocal("seq", decimal(n));
    c.setHeader("X-Seq", decimal(n));
    co_await c.next();
}

size_t dispatchOf(const Context& c) {
    const std::string* seq = c.local("seq");
    fuzz::require(seq != nullptr, "every request passes the first step");
    size_t n = 0;
    std::from_chars(seq->data(), seq->data() + seq->size(), n);
    return n;
}

// Marks the request of a step that needs the body: the body has been read, all of it.
void noteBodyRead(const Context& c) {
    const size_t n = dispatchOf(c);
    run.bodyWanted[n] = true;
    const SentRequest& sent = run.sent[run.dispatchable[n]];
    fuzz::require(sent.complete, "a step that needs the body runs once all of it has arrived",
                  sent.method, sent.target);
    fuzz::require(c.body() == sent.body, "a step gets the body the client sent", c.body(),
                  sent.body);
    fuzz::require(sent.body.size() <= kBodyLimit, "no step gets a body over the limit");
}

// A handler behind the token step.
void noteAuthenticated(const Context& c) {
    noteBodyRead(c);
    fuzz::require(c.header("Authorization") == kToken && c.local("user") != nullptr,
                  "a request refused at the head never reaches its handler",
                  c.header("Authorization"));
}

asio::awaitable<void> requireToken(Context& c) {
    if (c.header("Authorization") != kToken) {
        c.json(401, json::object({{"error", "Unauthorized"}, {"message", "Invalid token"}}));
        co_return;
    }
    c.setLocal("user", "fuzz");
    co_await c.next();
}

asio::awaitable<void> health(Context& c) {
    noteBodyRead(c);
    c.json(200, json::object({{"status", "healthy"}}));
    co_return;
}

// Decodes an alert from the body (JSON, form or XML, any Content-Encoding), as the fleet
// handlers do.
asio::awaitable<void> createAlert(Context& c) {
    noteAuthenticated(c);
    server::Alert alert;
    if (auto error = c.decodeBody(alert)) {
        c.json(400, json::object({{"error", "Invalid request body"}, {"message", *error}}));
        co_return;
    }
    std::string written;
    json::appendRecord(written, alert);
    c.jsonText(201, std::move(written));
}

asio::awaitable<void> resolveAlert(Context& c) {
    noteAuthenticated(c);
    c.json(200, json::object({{"id", c.param("id")}, {"status", "resolved"}}));
    co_return;
}

// Reads the raw body, as the OTLP receivers do; "?panic" throws for the recovery step.
asio::awaitable<void> receive(Context& c) {
    noteAuthenticated(c);
    if (c.rawQuery() == "panic") throw std::runtime_error("handler broke");
    c.text(200, "received " + decimal(c.body().size()) + " bytes");
    co_return;
}

asio::awaitable<void> me(Context& c) {
    noteAuthenticated(c);
    c.json(200, json::object({{"user", *c.local("user")}}));
    co_return;
}

http::Step head(asio::awaitable<void> (*step)(Context&)) { return http::headStep(step); }

struct Harness {
    Harness() : server(app, settings(), 1) {
        app.use({head(noteDispatch), http::recoverStep(),
                 http::requestLogStep({false, ::open("/dev/null", O_WRONLY | O_CLOEXEC)}),
                 http::corsStep()});
        app.get("/health", {health});
        app.use({http::headStep(security::SecurityHeaders())});
        app.post("/v1/logs", {head(requireToken), receive});
        http::Group api = app.group("/api/v1").group("", {head(requireToken)});
        api.post("/alerts", {createAlert});
        api.put("/alerts/:id/resolve", {resolveAlert});
        api.get("/me", {me});
    }

    static http::ServerSettings settings() {
        http::ServerSettings s;
        s.bodyLimit = kBodyLimit;
        s.maxBodyMemory = kBodyBudget;
        s.headerLimit = kHeaderLimit;
        return s;
    }

    http::App app;
    http::Server server;
};

// Reads what has arrived without waiting; `closed` once the server has closed its end.
void readAvailable(int fd, std::string& received, bool& closed) {
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            received.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
        return;
    }
}

// Sends `bytes` in pieces of `piece` bytes, letting the server run between them, then closes
// the sending side; returns all the server wrote until it closed the connection.
std::string converse(Harness& h, std::string_view bytes, size_t piece) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int client = fds[1];
    asio::io_context& reactor = h.server.reactor(0);
    reactor.restart();
    h.server.serveConnection(fds[0]);
    std::string received;
    bool sendingDone = false;
    bool closed = false;
    size_t sent = 0;
    // After a refusal the server shuts its side and reads on until the client has sent all.
    while (!closed || !reactor.stopped()) {
        if (!sendingDone) {
            if (sent < bytes.size()) {
                const size_t n = std::min(piece, bytes.size() - sent);
                ssize_t w = ::send(client, bytes.data() + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0)
                    sent += static_cast<size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    sent = bytes.size();  // the server has closed the connection
            }
            if (sent == bytes.size()) {
                ::shutdown(client, SHUT_WR);
                sendingDone = true;
            }
        }
        reactor.poll();
        readAvailable(client, received, closed);
    }
    ::close(client);
    return received;
}

struct ResponseHead {
    int status = 0;
    std::vector<http::Header> headers;

    std::string_view header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (http::iequals(n, name)) return v;
        }
        return {};
    }
    size_t count(std::string_view name) const {
        size_t k = 0;
        for (const auto& h : headers) k += http::iequals(h.first, name);
        return k;
    }
};

bool isTokenChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool hasControl(std::string_view text) {
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b < 0x20 && ch != '\t') || b == 0x7f) return true;
    }
    return false;
}

// The head of the response at the front of `rest`, which it takes off; requires it to be a
// well-formed HTTP/1.1 response head.
ResponseHead takeResponseHead(std::string_view& rest) {
    const size_t end = rest.find("\r\n\r\n");
    fuzz::require(end != std::string_view::npos, "the server writes whole response heads", rest);
    std::string_view head = rest.substr(0, end + 2);
    rest.remove_prefix(end + 4);
    ResponseHead r;
    std::string_view line = fuzz::takeLine(head);
    fuzz::require(line.size() >= 14 && line.starts_with("HTTP/1.1 ") && line[12] == ' ' &&
                      line.back() == '\r',
                  "a status line is HTTP/1.1, a status and a reason", line);
    for (size_t i = 9; i < 12; ++i) {
        fuzz::require(line[i] >= '0' && line[i] <= '9', "the status has three digits", line);
        r.status = r.status * 10 + (line[i] - '0');
    }
    const std::string_view reason = line.substr(13, line.size() - 14);
    fuzz::require(!reason.empty() && !hasControl(reason), "a reason phrase is text", line);
    while (!head.empty()) {
        line = fuzz::takeLine(head);
        fuzz::require(line.ends_with('\r'), "header lines end in CRLF", line);
        line.remove_suffix(1);
        const size_t colon = line.find(": ");
        fuzz::require(colon != std::string_view::npos && colon > 0, "a header line is name: value",
                      line);
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 2);
        for (char ch : name) fuzz::require(isTokenChar(ch), "a header name is a token", line);
        fuzz::require(!hasControl(value), "a header value holds no control character", line);
        r.headers.emplace_back(std::string(name), std::string(value));
    }
    fuzz::require(r.count("Server") == 0, "no response names the server");
    fuzz::require(r.count("Transfer-Encoding") == 0, "responses are not chunked");
    fuzz::require(r.count("Connection") <= 1, "at most one Connection field");
    return r;
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// The body of a final response: Content-Length bytes when a body is allowed (none for HEAD).
std::string_view takeBody(std::string_view& rest, const ResponseHead& r, bool headRequest) {
    if (!bodyAllowed(r.status)) {
        fuzz::require(r.count("Content-Length") == 0, "no Content-Length without a body");
        return {};
    }
    fuzz::require(r.count("Content-Length") == 1, "a response that may have a body frames it");
    const std::string_view text = r.header("Content-Length");
    size_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    fuzz::require(ec == std::errc() && end == text.data() + text.size() && !text.empty(),
                  "Content-Length is a number", text);
    if (headRequest) return {};
    fuzz::require(rest.size() >= length, "the whole body is written", rest);
    std::string_view body = rest.substr(0, length);
    rest.remove_prefix(length);
    return body;
}

// Whether the answer says what becomes of the connection as the request wants it: closed
// when the request does not keep it, and kept in so many words for HTTP/1.0.
void checkPersistence(const SentRequest& sent, const ResponseHead& r, bool closes) {
    fuzz::require(sent.keepAlive || closes,
                  "a request that does not keep the connection gets Connection: close");
    fuzz::require(!sent.http10 || closes || r.header("Connection") == "keep-alive",
                  "an HTTP/1.0 request kept alive hears Connection: keep-alive");
}

void checkResponses(std::string_view rest) {
    size_t next = 0;         // the next sent request to be answered
    size_t nextSeq = 0;      // the dispatch number the next chain answer must carry
    size_t finalCount = 0;   // final responses
    bool continued = false;  // a 100 Continue was the last thing written
    bool closed = false;     // the last response said Connection: close
    while (!rest.empty()) {
        const std::string_view whole = rest;
        ResponseHead r = takeResponseHead(rest);
        if (r.status == 100) {
            fuzz::require(whole.starts_with("HTTP/1.1 100 Continue\r\n\r\n"),
                          "100 Continue is a bare status line", whole.substr(0, 64));
            fuzz::require(!continued, "one 100 Continue per request");
            fuzz::require(next < run.sent.size() && run.sent[next].expectsContinue,
                          "100 Continue only for a request that asked for it");
            fuzz::require(!run.sent[next].http10, "no 100 Continue for HTTP/1.0");
            continued = true;
            continue;
        }
        fuzz::require(r.status >= 200, "no informational status but 100 Continue");
        fuzz::require(r.count("Date") == 1, "every response has one Date");
        const std::string_view date = r.header("Date");
        fuzz::require(date.size() == 29 && date[3] == ',' && date.ends_with(" GMT"),
                      "the Date is an IMF-fixdate", date);
        ++finalCount;
        const bool closes = r.header("Connection") == "close";
        const std::string_view seq = r.header("X-Seq");
        if (!seq.empty()) {
            // The chain's answer to the request it saw as dispatch number `seq`.
            fuzz::require(seq == decimal(nextSeq), "the chain's answers come in order", seq,
                          decimal(nextSeq));
            fuzz::require(run.dispatchable[nextSeq] == next,
                          "an answer is for the next request sent (none is left out)");
            const SentRequest& sent = run.sent[next];
            fuzz::require(!continued || run.bodyWanted[nextSeq],
                          "100 Continue only when a step wants the body");
            checkPersistence(sent, r, closes);
            takeBody(rest, r, sent.method == "HEAD");
            ++nextSeq;
            ++next;
        } else {
            // The framework's own plain answer: an unknown method, or a refusal that closes.
            fuzz::require(r.header("Content-Type") == "text/plain; charset=utf-8",
                          "the framework answers in plain text", r.header("Content-Type"));
            const SentRequest* sent = next < run.sent.size() ? &run.sent[next] : nullptr;
            // A refused HEAD request gets no body. When the head is too large or does not
            // parse, the server may or may not have read the request line (and so the method):
            // then the refusal is the last thing written, with its body or without.
            const bool unsure = r.status == 431;
            const bool headRequest =
                sent ? sent->method == "HEAD" && (!unsure || rest.empty()) : rest.empty();
            const std::string_view body = takeBody(rest, r, headRequest);
            const bool unknownMethod = sent && !isKnownMethod(sent->method) && r.status == 400 &&
                                       body == "Invalid http method";
            if (unknownMethod) {
                checkPersistence(*sent, r, closes);
                ++next;
            } else {
                fuzz::require(closes, "a refusal closes the connection", body);
                fuzz::require(r.status != 503, "no body waits for room it always has", body);
                // The limits refuse only what exceeds them.
                fuzz::require(r.status != 431 || !sent || sent->headSize > kHeaderLimit,
                              "a head within the limit is not refused as too large");
                fuzz::require(r.status != 413 || !sent ||
                                  std::max(sent->contentLength, sent->chunkedSize) > kBodyLimit,
                              "a body within the limit is not refused as too large");
            }
        }
        continued = false;
        closed = closes;
        fuzz::require(!closes || rest.empty(), "nothing follows Connection: close", rest);
    }
    fuzz::require(!continued, "a final response follows 100 Continue");
    fuzz::require(closed || next == run.sent.size(),
                  "the server hangs up without saying so only when every request is answered");
    fuzz::require(finalCount <= run.sent.size() + 1,
                  "no more answers than requests, apart from one refusal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    std::string_view rest = fuzz::inputBytes(data, size);
    const uint8_t pieceByte = fuzz::takeByte(rest);
    // Small pieces split heads and chunks across reads; large inputs keep to a few thousand.
    size_t piece = pieceByte == 0 ? rest.size() : pieceByte;
    piece = std::max<size_t>({piece, rest.size() / 2048, 1});
    run.reset(rest);
    const std::string received = converse(harness, rest, piece);
    fuzz::require(harness.server.bodyMemoryInUse() == 0, "every body's room is given back");
    checkResponses(received);
    return 0;
}
