// The server over real sockets on 127.0.0.1 (and a socketpair handed over): the framework's
// own answers and limits, keep-alive and pipelining, HEAD, the Date and Server headers,
// deadlines, the connection cap, listen failures, graceful shutdown, head steps answering
// before the body is read, and the memory budget for bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/app.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
using http::Context;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Has nothing to await; the co_return is what makes it a coroutine. Its JSON text is 17 bytes
// long, the Content-Length expected further down.
asio::awaitable<void> hello(Context& c) {
    c.json(200, json::object({{"hello", "world"}}));
    co_return;
}
// Reports the body's size and the raw query, so a test can tell how much arrived. Without a query
// the text ends in a space, as in "got 5 ".
asio::awaitable<void> echo(Context& c) {
    c.text(200, "got " + std::to_string(c.body().size()) + " " + std::string(c.rawQuery()));
    co_return;
}
asio::awaitable<void> slow(Context& c) {
    // Waiting on the coroutine's own executor leaves the thread free for other connections. The
    // one second is what the shutdown tests measure against.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    c.text(200, "slow done");
}
// Sets headers that the server must drop or repair when it writes the response;
// KeepAlivePipeliningAndHead checks what is left of them.
asio::awaitable<void> oddHeaders(Context& c) {
    c.setHeader("Server", "evil");
    c.setHeader("X-Split", "a\r\nInjected: yes");
    c.setHeader("Content-Length", "12345");
    c.setStatus(204);
    co_return;
}
asio::awaitable<void> throws(Context&) {
    throw std::runtime_error("handler broke");
    // Not reached, but without it this would be no coroutine, and the exception would leave the
    // call itself instead of the awaited result.
    co_return;
}
// A head step in the manner of the authentication step.
asio::awaitable<void> requireToken(Context& c) {
    // An absent header reads as empty and is refused like a wrong token. Returning without next()
    // keeps the body unread.
    if (c.header("Authorization") != "Bearer good") {
        c.json(401, json::object({{"error", "Unauthorized"}}));
        co_return;
    }
    co_await c.next();
}
// Keeps its body for ?ms= milliseconds before answering.
asio::awaitable<void> hold(Context& c) {
    // The request must carry a numeric ms, as std::stoi throws otherwise. During the pause the
    // request keeps its share of the body memory.
    auto pause = milliseconds(std::stoi(c.query("ms")));
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    c.text(200, "held " + std::to_string(c.body().size()));
}

// A parsed answer, where status 0 means that none arrived. has() tells an absent header from an
// empty one, which header() cannot.
struct Response {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Blocking client that owns its socket. Received bytes collect in a buffer, and read() takes one
// response at a time off its front, so several pipelined answers can arrive in one piece.
class Client {
  public:
    // One end of a connected socketpair, the other served by Server::serveConnection.
    struct Adopt {};
    Client(Adopt, int fd) : fd_(fd), connected_(true) {}

    // A failed connect is kept in connected_ instead of failing the test, because one test expects
    // the connection to be refused.
    explicit Client(unsigned short port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(fd_); }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // Ends the sending direction alone: the server sees the end of the stream, yet its answer can
    // still be read.
    void halfClose() { ::shutdown(fd_, SHUT_WR); }

    // Repeats after partial sends. An error ends it quietly, because the server may refuse and
    // close before it has taken everything; MSG_NOSIGNAL keeps such a close from killing the
    // process with SIGPIPE.
    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Reads into the buffer; false on end of stream, error or when `timeout` passes.
    bool fill(milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout or a poll error returns false without setting eof_, which is how
        // closedWithin() tells silence from a closed connection.
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly end and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // The next response, or status 0 when none arrives in time.
    Response read(bool head = false, milliseconds timeout = milliseconds(5000)) {
        // The deadline is fixed once, so an answer that trickles in cannot extend the wait.
        auto until = SteadyClock::now() + timeout;
        for (;;) {
            // Looks at the buffer before the socket, because the last fill() may already have
            // brought this response.
            size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                Response r = parseHead(buffer_.substr(0, end));
                size_t length = 0;
                // Answers to HEAD and those with status 1xx, 204 or 304 carry no body. Waiting for
                // the length that a HEAD answer announces would run into the timeout.
                if (!head && r.status >= 200 && r.status != 204 && r.status != 304) {
                    length = std::stoul(
                        r.header("content-length").empty() ? "0" : r.header("content-length"));
                }
                if (buffer_.size() >= end + 4 + length) {
                    r.body = buffer_.substr(end + 4, length);
                    // Removes this response alone: the head, the 4 bytes of the empty line and the
                    // body. What follows belongs to the next read().
                    buffer_.erase(0, end + 4 + length);
                    return r;
                }
            }
            auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
            // Giving up leaves partial bytes in the buffer, so a later read() can still complete
            // the same response.
            if (left.count() <= 0 || !fill(left)) return Response{};
        }
    }

    // Whether the server closes the connection within `timeout` (nothing more arriving).
    bool closedWithin(milliseconds timeout) {
        auto until = SteadyClock::now() + timeout;
        while (!eof_) {
            auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
            if (left.count() <= 0) return false;
            size_t before = buffer_.size();
            // No data and no end of stream means that the time ran out with the connection open.
            if (!fill(left) && !eof_) return false;
            if (buffer_.size() != before) return false;  // unexpected bytes
        }
        return true;
    }

    const std::string& buffered() const { return buffer_; }

  private:
    // Expects the head without its closing empty line, as read() cuts it.
    static Response parseHead(const std::string& head) {
        Response r;
        size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        // In "HTTP/1.1 200 OK" the code takes up characters 9 to 11, so a line shorter than 12 has
        // none and the status stays 0.
        if (statusLine.size() >= 12) r.status = std::stoi(statusLine.substr(9, 3));
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(pos, next - pos);
            size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& ch : name) ch = static_cast<char>(std::tolower(ch));
            // Skips the colon and the single space after it. A line without a colon is kept as a
            // name with an empty value.
            r.headers.emplace(name, colon == std::string::npos ? "" : line.substr(colon + 2));
            pos = next + 2;
        }
        return r;
    }

    int fd_ = -1;
    bool connected_ = false;
    // Set on end of stream or a receive error and not cleared again; closedWithin() then returns
    // true at once.
    bool eof_ = false;
    std::string buffer_;
};

// Runs a listening server on a thread of its own for the length of a test. The constructor returns
// once the port is known, so clients can connect straight away, and the destructor stops the
// server and joins the thread.
class TestServer {
  public:
    TestServer(http::App& app, http::ServerSettings settings) : server_(app, settings, 2) {
        std::promise<unsigned short> listening;
        auto bound = listening.get_future();
        // Must be set before the thread starts. It refers to the local promise, which exists while
        // the constructor waits for the port below.
        server_.onListening = [&listening](unsigned short port) { listening.set_value(port); };
        // Port "0" lets the system choose a free one, so tests do not collide over a fixed number.
        thread_ = std::thread([this] { result_ = server_.listenAndServe("0"); });
        port = bound.get();
    }
    ~TestServer() { stop(); }

    // Starts the shutdown without joining the thread, so a test can watch connections while they
    // drain.
    void shutdown() { server_.shutdown(); }
    // Shuts down and waits for listenAndServe to return.
    void stop() {
        server_.shutdown();
        // A test may call stop() and the destructor calls it again; joining twice would throw,
        // hence the check.
        if (thread_.joinable()) thread_.join();
    }
    bool stopped() const { return !thread_.joinable(); }

    unsigned short port = 0;

  private:
    http::Server server_;
    std::thread thread_;
    std::optional<std::string> result_;
};

// Holds the app that the servers work from. Each test's servers are local variables, so they are
// gone before this member is destroyed.
class ServerTest : public ::testing::Test {
  protected:
    ServerTest() {
        app.get("/hello", {[](Context& c) { return hello(c); }});
        app.post("/echo", {[](Context& c) { return echo(c); }});
        app.get("/slow", {[](Context& c) { return slow(c); }});
        app.get("/odd", {[](Context& c) { return oddHeaders(c); }});
        app.get("/throw", {[](Context& c) { return throws(c); }});
        // The token is checked as a head step, so the body is read for echo only after
        // requireToken has passed the request on.
        app.post("/secure", {http::headStep([](Context& c) { return requireToken(c); }),
                             [](Context& c) { return echo(c); }});
        app.post("/hold", {[](Context& c) { return hold(c); }});
    }

    // Builds the head alone. The length is just announced: the caller appends that many bytes or
    // leaves them out on purpose. Each line in extra must end in CRLF.
    static std::string post(const std::string& path, size_t length, const std::string& extra = "") {
        return "POST " + path +
               " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
               extra + "\r\n";
    }

    static std::string get(const std::string& path, const std::string& extra = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
    }

    http::App app;
};

// Checks what the server's own answers share. An empty expected body means that the text is not
// compared.
void expectFrameworkAnswer(const Response& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    if (!body.empty()) {
        EXPECT_EQ(r.body, body);
    }
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.has("date"));
    EXPECT_FALSE(r.has("server"));
}

TEST_F(ServerTest, FrameworkAnswersAndLimits) {
    http::ServerSettings settings;
    settings.bodyLimit = 1000;
    TestServer server(app, settings);

    // An unknown method is refused, but a fully read request leaves the connection usable.
    {
        Client c(server.port);
        // Both requests go out together. The 3 body bytes have to be consumed although the method
        // is refused, or "abc" would be taken for the start of the next request.
        c.send("PROPFIND /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
               get("/hello"));
        expectFrameworkAnswer(c.read(), 400, "Invalid http method");
        EXPECT_EQ(c.read().status, 200);
    }

    // The whole header (request line to the empty line) may take 4096 bytes, not one more.
    auto headerOfSize = [](size_t size) {
        std::string start = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: ";
        // The 4 stands for the closing CRLF CRLF. The fixed start has 37 bytes, so a header of
        // 4096 gets 4055 bytes of padding. A size below 41 would wrap around.
        return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
    };
    {
        Client c(server.port);
        c.send(headerOfSize(4096));
        EXPECT_EQ(c.read().status, 200);
        // Sent on the connection that has just been served, so the limit is counted for each
        // request and not over the connection.
        c.send(headerOfSize(4097));
        expectFrameworkAnswer(c.read(), 431, "Request Header Fields Too Large");
        EXPECT_TRUE(c.closedWithin(milliseconds(3000)));
    }

    struct Case {
        std::string request;
        int status;
        std::string body;
        bool halfClose = false;  // the client stops sending after the request
    };
    // The first case is over the limit by its announced length. The chunked one announces none:
    // each chunk has 768 bytes, so the first fits and the second takes the total to 1536. The last
    // sends 5 of 10 promised bytes and then ends the stream.
    const std::vector<Case> cases = {
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'b'),
         413, "Request Entity Too Large"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n300\r\n" +
             std::string(0x300, 'c') + "\r\n300\r\n" + std::string(0x300, 'c') + "\r\n0\r\n\r\n",
         413, "Request Entity Too Large"},
        {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: nope\r\n\r\n", 400, ""},
        {"\x01\x02garbage\r\n\r\n", 400, ""},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nshort", 400, "", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request.substr(0, 40));
        Client c(server.port);
        c.send(k.request);
        if (k.halfClose) c.halfClose();
        Response r = c.read();
        expectFrameworkAnswer(r, k.status, k.body);
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.closedWithin(milliseconds(3000)));
    }

    // A refused HEAD request gets the head of the answer only, whether it is refused before
    // the chain starts or when its body is read.
    for (const auto& [request, status] : std::vector<std::pair<std::string, int>>{
             {"HEAD /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n", 413},
             {"HEAD /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
              400}}) {
        SCOPED_TRACE(request);
        Client c(server.port);
        c.send(request);
        Response r = c.read(true);
        expectFrameworkAnswer(r, status, "");
        // The length still describes the text that a GET would have received, although no body
        // follows.
        EXPECT_NE(r.header("content-length"), "0");
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.closedWithin(milliseconds(3000)));
        // Body bytes that came along with the head would still be in the buffer, where
        // closedWithin() does not notice them.
        EXPECT_EQ(c.buffered(), "");
    }

    // Exactly the limit is accepted.
    Client c(server.port);
    c.send("POST /echo?q=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
           std::string(1000, 'd'));
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got 1000 q=1");
}

// A socket handed over is served as an accepted connection; the reactor runs out of work
// once the connection has ended, and the body's room has been given back.
TEST_F(ServerTest, ServesAConnectionHandedOverAsASocket) {
    // This server neither listens nor has a thread; the test runs its reactor itself further down.
    http::Server server(app, http::ServerSettings{}, 1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Client c(Client::Adopt{}, fds[1]);
    // The server takes over fds[0]; the client owns and closes the other end.
    server.serveConnection(fds[0]);
    c.send(post("/echo", 3) + "abc" + get("/hello"));
    // The stream has to end before the reactor runs. Otherwise the server would keep the
    // connection open for a third request and run() would not return yet.
    c.halfClose();
    server.reactor(0).run();
    Response echoed = c.read();
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(echoed.body, "got 3 ");
    EXPECT_EQ(c.read().status, 200);
    EXPECT_TRUE(c.closedWithin(milliseconds(1000)));
    // The 3 bytes taken for the echo body must have been returned by the time the connection is
    // gone.
    EXPECT_EQ(server.bodyMemoryInUse(), 0u);
}

TEST_F(ServerTest, KeepAlivePipeliningAndHead) {
    TestServer server(app, http::ServerSettings{});
    Client c(server.port);
    // Four requests in one send; the answers must come back whole and in the same order.
    c.send(get("/hello") + "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/missing") +
           get("/odd"));
    Response first = c.read();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"hello":"world"})");
    EXPECT_EQ(first.header("content-type"), "application/json");
    EXPECT_EQ(first.header("content-length"), "17");
    EXPECT_TRUE(std::regex_match(
        first.header("date"),
        std::regex(
            R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
        << first.header("date");
    EXPECT_FALSE(first.has("server"));
    // HTTP/1.1 keeps connections open by default, so nothing is said about it.
    EXPECT_FALSE(first.has("connection"));

    Response head = c.read(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "17");
    EXPECT_EQ(head.body, "");

    // Had HEAD sent a body, this would not parse as the next response.
    Response missing = c.read();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Cannot GET /missing");

    // The handler cannot add a Server header, split the header or set its own length; a 204
    // has no Content-Length.
    Response odd = c.read();
    EXPECT_EQ(odd.status, 204);
    EXPECT_FALSE(odd.has("server"));
    EXPECT_FALSE(odd.has("injected"));
    // CR and LF each became a space, so the injected text stays inside the value.
    EXPECT_EQ(odd.header("x-split"), "a  Injected: yes");
    EXPECT_FALSE(odd.has("content-length"));

    c.send(get("/hello", "Connection: close\r\n"));
    Response last = c.read();
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.header("connection"), "close");
    EXPECT_TRUE(c.closedWithin(milliseconds(2000)));

    Client old(server.port);
    // HTTP/1.0 closes after the answer unless the client asks for keep-alive, as the next client
    // does.
    old.send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read().status, 200);
    EXPECT_TRUE(old.closedWithin(milliseconds(2000)));

    Client oldKeepAlive(server.port);
    oldKeepAlive.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response kept = oldKeepAlive.read();
    EXPECT_EQ(kept.header("connection"), "keep-alive");
    // The exception becomes a 500 with its message as the body, and the connection outlives it.
    oldKeepAlive.send("GET /throw HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response thrown = oldKeepAlive.read();
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(thrown.body, "handler broke");
    EXPECT_EQ(thrown.header("connection"), "keep-alive");
    // The framework's own answer keeps an HTTP/1.0 connection in so many words too.
    oldKeepAlive.send("PROPFIND /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response invalid = oldKeepAlive.read();
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.header("connection"), "keep-alive");
    // After the 500 and the 400 the same connection still has to serve an ordinary request.
    oldKeepAlive.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(oldKeepAlive.read().status, 200);
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
    TestServer server(app, http::ServerSettings{});
    Client c(server.port);
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The body is held back until the interim answer arrives. read() takes the 100 as a response
    // without a body and leaves the final one for the next call.
    EXPECT_EQ(c.read().status, 100);
    c.send("12345");
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got 5 ");
}

// Only HTTP/1.1 hears 100 Continue; an HTTP/1.0 client does not know it, and its expectation
// is ignored. The server runs until it waits for the body before the body is sent.
TEST_F(ServerTest, ExpectContinueOnlyForHTTP11) {
    http::Server server(app, http::ServerSettings{}, 1);
    for (const auto& [version, continued] :
         std::vector<std::pair<std::string, bool>>{{"1.1", true}, {"1.0", false}}) {
        SCOPED_TRACE(version);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Client c(Client::Adopt{}, fds[1]);
        server.serveConnection(fds[0]);
        c.send("POST /echo HTTP/" + version +
               "\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        asio::io_context& reactor = server.reactor(0);
        // The run() of the previous pass left the io_context stopped, and without restart() poll()
        // would do nothing. On the first pass it has no effect.
        reactor.restart();
        // poll() runs what is ready and does not block. At zero the server is waiting for the
        // body, so whether to send 100 has been decided before any body byte exists.
        while (reactor.poll() > 0) {
        }
        c.send("12345");
        c.halfClose();
        reactor.run();
        // For HTTP/1.0 this read is skipped, so a stray 100 would be met below, where 200 is
        // expected.
        if (continued) {
            EXPECT_EQ(c.read().status, 100);
        }
        Response r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "got 5 ");
    }
}

TEST_F(ServerTest, ReadDeadline) {
    http::ServerSettings settings;
    settings.readTimeoutSeconds = 1;
    TestServer server(app, settings);

    // Taken before the clients connect. Their deadlines run side by side, so all three closings
    // fit under one upper bound although they are checked in turn.
    auto start = SteadyClock::now();
    Client idle(server.port);
    Client partial(server.port);
    partial.send("GET /hello HTTP/1.1\r\nHo");
    Client kept(server.port);
    kept.send(get("/hello"));
    EXPECT_EQ(kept.read().status, 200);

    // Idle: closed without a word. Mid-request: 408. After a response: idle again.
    EXPECT_TRUE(idle.closedWithin(milliseconds(3000)));
    expectFrameworkAnswer(partial.read(false, milliseconds(3000)), 408, "Request Timeout");
    EXPECT_TRUE(kept.closedWithin(milliseconds(3000)));
    auto elapsed = SteadyClock::now() - start;
    // Slightly less than the configured second, to allow for timer slack.
    EXPECT_GE(elapsed, milliseconds(900));
    EXPECT_LT(elapsed, milliseconds(3500));
}

TEST_F(ServerTest, ConnectionCap) {
    http::ServerSettings settings;
    settings.maxConnections = 2;
    TestServer server(app, settings);
    Client a(server.port), b(server.port);
    a.send(get("/hello"));
    b.send(get("/hello"));
    // Reading both answers first makes sure that the two connections are counted before the third
    // arrives.
    EXPECT_EQ(a.read().status, 200);
    EXPECT_EQ(b.read().status, 200);
    Client third(server.port);
    third.send(get("/hello"));
    // The third connection is dropped without an answer, since any byte received would make
    // closedWithin() false.
    EXPECT_TRUE(third.closedWithin(milliseconds(2000)));
    a.send(get("/hello"));
    EXPECT_EQ(a.read().status, 200);
}

TEST_F(ServerTest, ListenFailures) {
    TestServer first(app, http::ServerSettings{});
    http::Server second(app, http::ServerSettings{}, 1);
    // The first server holds this port, so the call returns an error text instead of blocking. The
    // value is checked before it is read below.
    auto busy = second.listenAndServe(std::to_string(first.port));
    ASSERT_TRUE(busy.has_value());
    EXPECT_TRUE(busy->starts_with("failed to listen: ")) << *busy;
    EXPECT_NE(busy->find("in use"), std::string::npos) << *busy;

    http::Server third(app, http::ServerSettings{}, 1);
    // A port that is not a number is reported in the same way, as a returned text.
    auto bad = third.listenAndServe("abc");
    ASSERT_TRUE(bad.has_value());
    EXPECT_TRUE(bad->starts_with("failed to listen: ")) << *bad;
}

TEST_F(ServerTest, ShutdownDrainsRequestsInFlightAndClosesIdleConnections) {
    TestServer server(app, http::ServerSettings{});
    Client idle(server.port);
    idle.send(get("/hello"));
    // After this answer the connection is idle but open, the state in which shutdown closes it at
    // once.
    EXPECT_EQ(idle.read().status, 200);
    Client busy(server.port);
    busy.send(get("/slow"));
    std::this_thread::sleep_for(milliseconds(200));  // the request is in its handler

    auto start = SteadyClock::now();
    server.shutdown();
    // The slow handler has about 800 ms left, so the idle connection closes without waiting for
    // it.
    EXPECT_TRUE(idle.closedWithin(milliseconds(500)));
    Response r = busy.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slow done");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(busy.closedWithin(milliseconds(1000)));
    server.stop();
    EXPECT_LT(SteadyClock::now() - start, milliseconds(2500));

    // The listening socket is gone once stop() has returned, so connect() itself fails.
    Client late(server.port);
    EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ShutdownIsBoundedByTheGracePeriod) {
    http::ServerSettings settings;
    // No grace at all: the handler still has about 900 ms to go, yet stop() must return within
    // 600.
    settings.shutdownGraceSeconds = 0;
    TestServer server(app, settings);
    Client busy(server.port);
    busy.send(get("/slow"));
    std::this_thread::sleep_for(milliseconds(100));
    auto start = SteadyClock::now();
    server.stop();
    EXPECT_LT(SteadyClock::now() - start, milliseconds(600));
    // Closed without an answer, because received bytes would make this false.
    EXPECT_TRUE(busy.closedWithin(milliseconds(1000)));
}

TEST_F(ServerTest, HeadStepsAnswerBeforeTheBodyIsRead) {
    http::ServerSettings settings;
    settings.bodyLimit = 1 << 20;
    TestServer server(app, settings);
    const std::string token = "Authorization: Bearer good\r\n";
    const std::string expect = "Expect: 100-continue\r\n";

    // The size check comes first, at header time.
    {
        Client c(server.port);
        // One byte over the limit and without a token: the 413 shows that the size is checked
        // before requireToken could answer 401.
        c.send(post("/secure", (1 << 20) + 1));
        expectFrameworkAnswer(c.read(), 413, "Request Entity Too Large");
    }

    // Refused from the head alone: no byte of the body is sent, none is waited for, and the
    // connection closes after the answer; asking for 100 Continue changes nothing.
    for (const std::string& extra : {std::string(), expect, std::string("Authorization: x\r\n")}) {
        SCOPED_TRACE(extra);
        Client c(server.port);
        // Sends the head and none of the promised 1 MiB. For the Expect variant the first answer
        // must be the 401, not a 100.
        c.send(post("/secure", 1 << 20, extra));
        Response r = c.read();
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, R"({"error":"Unauthorized"})");
        // Body bytes might still follow and could not be told from a new request, so the
        // connection cannot be reused.
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.closedWithin(milliseconds(3000)));
    }

    // Without a body the connection stays usable, as for any other answer.
    {
        Client c(server.port);
        // With length 0 nothing is outstanding after the 401, and the pipelined request behind it
        // is served.
        c.send(post("/secure", 0) + get("/hello"));
        Response r = c.read();
        EXPECT_EQ(r.status, 401);
        EXPECT_FALSE(r.has("connection"));
        EXPECT_EQ(c.read().status, 200);
    }

    // Accepted: the body is read for the handler, and the connection goes on.
    {
        Client c(server.port);
        c.send(post("/secure", 5, token) + "12345" + get("/hello"));
        Response r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "got 5 ");
        EXPECT_EQ(c.read().status, 200);
    }
    {
        Client c(server.port);
        c.send(post("/secure", 5, token + expect));
        // The 100 goes out once the token has been accepted and the body is wanted.
        EXPECT_EQ(c.read().status, 100);
        c.send("12345");
        Response r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "got 5 ");
    }
}

TEST_F(ServerTest, BodiesWaitForRoomInTheMemoryBudget) {
    http::ServerSettings settings;
    // Two bodies of 800 bytes do not fit together, while one of them does.
    settings.maxBodyMemory = 1000;
    settings.readTimeoutSeconds = 1;
    TestServer server(app, settings);

    // A body waits while another holds the room, and goes on once that request has ended.
    {
        Client first(server.port);
        first.send(post("/hold?ms=500", 800) + std::string(800, 'a'));
        // Gives the first request time to take its room, so that the second is the one that waits.
        std::this_thread::sleep_for(milliseconds(100));
        Client second(server.port);
        second.send(post("/echo", 800) + std::string(800, 'b'));
        // About 300 ms in, the first still holds its room. It ends at 500 ms, well before the
        // second's deadline of one second.
        EXPECT_EQ(second.read(false, milliseconds(200)).status, 0);
        EXPECT_EQ(first.read().body, "held 800");
        Response r = second.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "got 800 ");
    }

    // No room before the read deadline: 503 with Retry-After, and the connection closes.
    {
        Client first(server.port);
        // Held for two seconds, longer than the read deadline, so the second request runs out of
        // time while it waits.
        first.send(post("/hold?ms=2000", 800) + std::string(800, 'a'));
        std::this_thread::sleep_for(milliseconds(100));
        Client second(server.port);
        second.send(post("/echo", 800) + std::string(800, 'b'));
        Response r = second.read(false, milliseconds(3000));
        expectFrameworkAnswer(r, 503, "Service Unavailable");
        EXPECT_EQ(r.header("retry-after"), "5");
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(second.closedWithin(milliseconds(3000)));
        // The deadline covers reading and not the handler: the first request still gets its answer
        // after two seconds.
        EXPECT_EQ(first.read(false, milliseconds(3000)).body, "held 800");
    }

    // A body larger than the whole budget is refused at once; a chunked body holds room as it
    // grows, never more than the budget.
    {
        Client c(server.port);
        c.send(post("/echo", 1001) + std::string(1001, 'c'));
        // The 500 ms limit is shorter than the read deadline, so this body cannot have waited for
        // room first.
        expectFrameworkAnswer(c.read(false, milliseconds(500)), 503, "Service Unavailable");
    }
    {
        Client c(server.port);
        // The chunk sizes are hexadecimal: 512 and 256 bytes make 768, within the budget of 1000.
        // It fits only because the earlier bodies of 800 have given their room back.
        c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" +
               std::string(0x200, 'd') + "\r\n100\r\n" + std::string(0x100, 'd') + "\r\n0\r\n\r\n");
        EXPECT_EQ(c.read().body, "got 768 ");
    }
}

}  // namespace
