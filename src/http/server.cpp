// The HTTP/1.1 transport: listener, per-reactor connection coroutines with their deadlines,
// the framework's own plain-text answers, response serialisation and graceful shutdown.
#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "http/body_budget.h"
#include "http/steps.h"
#include "http/text.h"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
constexpr auto kDrainInterval = std::chrono::milliseconds(100);
// After an error answer the peer may still be sending; reading on for a moment before the
// close keeps the kernel from resetting the connection before the peer has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
// A connection's read buffer above this capacity is given back between requests.
constexpr size_t kKeptReadBuffer = 16384;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// A spilled answer is sent in pieces of this size.
constexpr size_t kSpillPiece = 256 * 1024;
// A chunked body holds budget in steps of this size as it grows.
constexpr size_t kChunkedBodyStep = size_t{1} << 20;
// A body waiting for room in the budget looks again after these pauses (doubling).
constexpr auto kFirstRoomRetry = std::chrono::milliseconds(2);
constexpr auto kLastRoomRetry = std::chrono::milliseconds(50);
constexpr std::string_view kNoRoomRetryAfter = "5";

bool isKnownMethod(std::string_view method) {
    for (std::string_view m : kMethods) {
        if (m == method) return true;
    }
    return false;
}

void appendDecimal(std::string& out, uint64_t value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    out.append(p, end);
}

// IMF-fixdate, rebuilt once a second per thread.
std::string_view httpDate() {
    struct Cache {
        std::time_t second = -1;
        char text[30];
    };
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local Cache cache;
    std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kDays[utc.tm_wday % 7], utc.tm_mday % 100, kMonths[utc.tm_mon % 12],
                      (utc.tm_year + 1900) % 10000, utc.tm_hour % 100, utc.tm_min % 100,
                      utc.tm_sec % 100);
        cache.second = now;
    }
    return std::string_view(cache.text, 29);
}

std::string_view reasonPhrase(int status) {
    bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(status));
    if (known == bhttp::status::unknown) return "Unknown Status Code";
    return bhttp::obsolete_reason(known);
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// A header line with CR and LF turned into blanks, so that no handler can split the response.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
    size_t start = out.size();
    out += name;
    out += ": ";
    out += value;
    for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out += "\r\n";
}

bool isFramedByServer(std::string_view name) {
    return iequals(name, "Content-Length") || iequals(name, "Date") || iequals(name, "Server") ||
           iequals(name, "Connection") || iequals(name, "Transfer-Encoding");
}

void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void printBanner(const std::string& appName, unsigned short port) {
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    size_t inner = std::max<size_t>(std::max(appName.size(), url.size()) + 8, 40);
    auto rule = [&](const char* left, const char* right) {
        std::string line = " ";
        line += left;
        for (size_t i = 0; i < inner; ++i) line += "─";
        line += right;
        line += '\n';
        return line;
    };
    auto centred = [&](const std::string& text) {
        size_t left = (inner - text.size()) / 2;
        std::string line = " │";
        line.append(left, ' ');
        line += text;
        line.append(inner - text.size() - left, ' ');
        line += "│\n";
        return line;
    };
    std::string banner =
        "\n" + rule("┌", "┐") + centred(appName) + centred(url) + rule("└", "┘") + "\n";
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
}

void runReactor(asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            base::log::printf("reactor: %s", e.what());
        }
    }
}

class Connection;

// One per thread: the io_context and the connections it serves.
struct ReactorState {
    // Declared before `ioc`: destroying the io_context destroys suspended connection
    // coroutines, and they unlink themselves from this list.
    Connection* connections = nullptr;
    asio::io_context ioc{1};
    std::optional<asio::steady_timer> sweep;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

}  // namespace

struct Server::Impl {
    Impl(App& app, ServerSettings settings)
        : app(app), settings(std::move(settings)), bodyBudget(this->settings.maxBodyMemory) {}

    App& app;
    ServerSettings settings;
    BodyBudget bodyBudget;
    std::atomic<size_t> connections{0};
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<ReactorState>> reactors;
    std::optional<tcp::acceptor> acceptor;
    size_t nextReactor = 0;

    std::optional<std::string> listen(const std::string& port, unsigned short& bound);
    asio::awaitable<void> acceptConnections();
    void startSweep(ReactorState& reactor);
    void beginShutdown();
    asio::awaitable<void> drain();
    asio::awaitable<void> waitForConnections(std::chrono::steady_clock::time_point until);
    template <class F>
    void forEachConnection(F f);
};

namespace {

enum class Phase { kIdle, kReading, kHandling, kWriting, kLingering };

struct ReadResult {
    enum Kind { kRequest, kClosed, kAnswer } kind;
    int status = 0;
    std::string text;
    bool retryLater = false;  // the answer says Retry-After

    static ReadResult request() { return {kRequest, 0, {}}; }
    static ReadResult closed() { return {kClosed, 0, {}}; }
    static ReadResult noRoom() { return {kAnswer, 503, "Service Unavailable", true}; }
};

class Connection final : public BodyReader {
  public:
    Connection(Server::Impl& server, ReactorState& reactor, tcp::socket socket)
        : server_(server),
          reactor_(reactor),
          socket_(std::move(socket)),
          bodyReservation_(server.bodyBudget) {
        next_ = reactor_.connections;
        if (next_) next_->prev_ = this;
        reactor_.connections = this;
    }
    ~Connection() {
        if (prev_)
            prev_->next_ = next_;
        else
            reactor_.connections = next_;
        if (next_) next_->prev_ = prev_;
        server_.connections.fetch_sub(1);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Connection* next() const { return next_; }

    asio::awaitable<void> serve();

    // Called by the chain before the first step that needs the body.
    asio::awaitable<bool> readBody(Context& c) override;

    // Called on the reactor's thread by the sweep and by shutdown.
    void checkDeadline(SteadyClock::time_point now) {
        if (phase_ == Phase::kHandling || now < deadline_) return;
        timedOut_ = true;
        boost::system::error_code ec;
        socket_.cancel(ec);
    }
    void closeIfIdle() {
        if (phase_ != Phase::kIdle) return;
        closing_ = true;
        boost::system::error_code ec;
        socket_.cancel(ec);
    }
    void forceClose() {
        closing_ = true;
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.cancel(ec);
    }

  private:
    const ServerSettings& settings() const { return server_.settings; }
    // Handles a request whose head has been read; false when the connection must end.
    asio::awaitable<bool> serveRequest();
    asio::awaitable<ReadResult> readRequest(Parser& parser, bool wholeBody);
    asio::awaitable<ReadResult> readWholeBody();
    // Lets go of read-buffer capacity above kKeptReadBuffer; bytes already read stay.
    void giveBackReadBuffer() {
        if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    }
    size_t bodyRoomNeeded(Parser& parser, size_t copies) const;
    asio::awaitable<ReadResult> waitForBodyMemory(size_t bytes);
    asio::awaitable<bool> writeHead(std::string_view body);
    asio::awaitable<bool> writeSpilledBody();
    // The framework's own plain-text answer.
    struct PlainAnswer {
        int status = 400;
        std::string_view text;
        bool close = true;
        bool sayKeepAlive = false;  // an HTTP/1.0 connection that stays open
        bool retryLater = false;    // with Retry-After
        bool headRequest = false;   // the head alone
    };
    asio::awaitable<void> answer(const PlainAnswer& a);
    asio::awaitable<void> refuse(const ReadResult& read);
    asio::awaitable<void> linger();
    ReadResult parseFailure(const beast::error_code& ec);
    void fillContext(Parser& parser);
    void releaseBody();
    void buildHead(const Context& c, bool close, bool sayKeepAlive);

    Server::Impl& server_;
    ReactorState& reactor_;
    tcp::socket socket_;
    Connection* prev_ = nullptr;
    Connection* next_ = nullptr;
    Phase phase_ = Phase::kIdle;
    SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
    // When the request being served must have been read, head and body.
    SteadyClock::time_point readDeadline_ = SteadyClock::time_point::max();
    bool timedOut_ = false;
    bool closing_ = false;
    beast::flat_buffer buffer_;
    std::string head_;
    std::optional<Parser> parser_;
    // The request's body has not been read (the chain may still ask for it).
    bool bodyUnread_ = false;
    // Why the chain could not have the body; the connection answers, then closes.
    std::optional<ReadResult> bodyFailure_;
    BodyReservation bodyReservation_;
    Context context_;
};

ReadResult Connection::parseFailure(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit)
        return {ReadResult::kAnswer, 413, "Request Entity Too Large"};
    if (ec == bhttp::error::header_limit) {
        return {ReadResult::kAnswer, 431, "Request Header Fields Too Large"};
    }
    std::string text = ec.message();
    if (text.find("timeout") != std::string::npos) {
        return {ReadResult::kAnswer, 408, "Request Timeout"};
    }
    return {ReadResult::kAnswer, 400, std::move(text)};
}

asio::awaitable<ReadResult> Connection::readWholeBody() {
    phase_ = Phase::kReading;
    deadline_ = readDeadline_;
    ReadResult read = co_await readRequest(*parser_, true);
    // What a large body grew the buffer to is not held while the request is handled.
    giveBackReadBuffer();
    phase_ = Phase::kHandling;
    deadline_ = SteadyClock::time_point::max();
    bodyUnread_ = false;
    co_return read;
}

// Bodies the framework decodes (Context::decodeBody) are read from a second copy while they
// are decoded: the JSON parser's padded buffer, the form or XML field texts.
size_t bodyCopies(const Parser& parser) {
    const auto& message = parser.get();
    if (!message[bhttp::field::content_encoding].empty()) return 1;
    return bodyKindOf(message[bhttp::field::content_type]) == BodyKind::kUnsupported ? 1 : 2;
}

// A body is read 64 KiB at a time, a shorter one with room for no more than it has left: most
// bodies are a few KB, and a 64 KiB read buffer would be most of such a request's memory.
size_t bodyReadSize(const Parser& parser) {
    constexpr size_t kLeast = 1024;
    constexpr size_t kMost = 65536;
    if (auto left = parser.content_length_remaining()) {
        return std::clamp(static_cast<size_t>(*left), kLeast, kMost);
    }
    return kMost;
}

// The room to hold before the buffered bytes go to the parser: all of a Content-Length at once,
// a chunked body step by step as it can grow; `copies` times that, but never more than the
// whole budget when the body itself fits.
size_t Connection::bodyRoomNeeded(Parser& parser, size_t copies) const {
    size_t surely = 0;
    size_t ahead = 0;
    if (auto length = parser.content_length()) {
        surely = ahead = static_cast<size_t>(*length);
    } else {
        const size_t limit = settings().bodyLimit;
        surely = std::min(limit, parser.get().body().size() + buffer_.size());
        ahead =
            std::min(limit, (surely + kChunkedBodyStep - 1) / kChunkedBodyStep * kChunkedBodyStep);
    }
    return std::max(surely, std::min(ahead * copies, server_.bodyBudget.limit()));
}

// Reads up to the end of the head, or (wholeBody) of the message. Idle connections wait in
// here, so it stays one coroutine frame.
asio::awaitable<ReadResult> Connection::readRequest(Parser& parser, bool wholeBody) {
    const size_t headerLimit = settings().headerLimit;
    size_t headerConsumed = 0;
    const size_t copies = wholeBody ? bodyCopies(parser) : 1;
    bool continueAnswered = false;
    for (;;) {
        if (wholeBody) {
            size_t needed = bodyRoomNeeded(parser, copies);
            if (!bodyReservation_.growTo(needed)) {
                ReadResult room = co_await waitForBodyMemory(needed);
                if (room.kind != ReadResult::kRequest) co_return room;
            }
        }
        // Parse what is buffered; the header must be complete within headerLimit bytes.
        while (buffer_.size() > 0 && (wholeBody ? !parser.is_done() : !parser.is_header_done())) {
            beast::error_code ec;
            asio::const_buffer data = buffer_.cdata();
            bool inHeader = !parser.is_header_done();
            size_t room = headerLimit - headerConsumed;
            if (inHeader && data.size() > room) data = asio::const_buffer(data.data(), room);
            size_t used = parser.put(data, ec);
            buffer_.consume(used);
            if (inHeader) headerConsumed += used;
            if (ec == bhttp::error::need_more) {
                if (inHeader && !parser.is_header_done() &&
                    headerConsumed + buffer_.size() >= headerLimit) {
                    co_return ReadResult{ReadResult::kAnswer, 431,
                                         "Request Header Fields Too Large"};
                }
                break;
            }
            if (ec) co_return parseFailure(ec);
            if (used == 0) break;
        }
        if (wholeBody ? parser.is_done() : parser.is_header_done()) co_return ReadResult::request();

        // The client that asked holds the body back until it hears that it is wanted. An
        // HTTP/1.0 client knows no 100 Continue: its expectation is ignored.
        if (wholeBody && !continueAnswered) {
            continueAnswered = true;
            if (parser.get().version() >= 11 &&
                iequals(parser.get()[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(
                    socket_, asio::const_buffer(kContinue.data(), kContinue.size()), kNoThrow);
                if (ec) co_return ReadResult::closed();
            }
        }

        bool gotBytes = parser.got_some() || buffer_.size() > 0;
        if (timedOut_ || SteadyClock::now() >= deadline_) {
            if (gotBytes) co_return ReadResult{ReadResult::kAnswer, 408, "Request Timeout"};
            co_return ReadResult::closed();
        }
        size_t want = parser.is_header_done() ? bodyReadSize(parser) : 1024;
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), kNoThrow);
        buffer_.commit(n);
        if (n > 0 && phase_ == Phase::kIdle) phase_ = Phase::kReading;
        if (!ec) continue;

        gotBytes = parser.got_some() || buffer_.size() > 0;
        if (ec == asio::error::eof) {
            // Everything buffered has been offered to the parser already.
            if (!gotBytes) co_return ReadResult::closed();
            beast::error_code eofError = bhttp::error::partial_message;
            if (parser.got_some()) {
                eofError = {};
                parser.put_eof(eofError);
            }
            if (!eofError && parser.is_done()) co_return ReadResult::request();
            co_return parseFailure(eofError ? eofError : bhttp::error::partial_message);
        }
        if (timedOut_) {
            if (gotBytes) co_return ReadResult{ReadResult::kAnswer, 408, "Request Timeout"};
            co_return ReadResult::closed();
        }
        if (closing_ || !gotBytes) co_return ReadResult::closed();
        co_return ReadResult{ReadResult::kAnswer, 502, "Bad Gateway"};
    }
}

asio::awaitable<ReadResult> Connection::waitForBodyMemory(size_t bytes) {
    if (bytes > server_.bodyBudget.limit()) co_return ReadResult::noRoom();
    // Room comes back as other requests end; look again after short pauses until the read
    // deadline. No lock is held meanwhile: the budget is one atomic counter.
    asio::steady_timer pause(socket_.get_executor());
    auto wait = std::chrono::duration_cast<SteadyClock::duration>(kFirstRoomRetry);
    const auto start = SteadyClock::now();
    while (!bodyReservation_.growTo(bytes)) {
        if (closing_) co_return ReadResult::closed();
        auto now = SteadyClock::now();
        if (timedOut_ || now >= deadline_) co_return ReadResult::noRoom();
        pause.expires_at(std::min(now + wait, deadline_));
        co_await pause.async_wait(kNoThrow);
        wait = std::min<SteadyClock::duration>(wait * 2, kLastRoomRetry);
    }
    // The wait was the server's doing: the client gets that time back to send its body.
    readDeadline_ += SteadyClock::now() - start;
    deadline_ = readDeadline_;
    timedOut_ = false;
    co_return ReadResult::request();
}

asio::awaitable<bool> Connection::readBody(Context& c) {
    ReadResult read = co_await readWholeBody();
    if (read.kind != ReadResult::kRequest) {
        bodyFailure_ = std::move(read);
        co_return false;
    }
    c.body_ = std::move(parser_->get().body());
    co_return true;
}

void Connection::fillContext(Parser& parser) {
    auto& message = parser.get();
    Context& c = context_;
    c.reset();
    c.method_.assign(message.method_string());
    std::string_view target = message.target();
    size_t query = target.find('?');
    c.path_.assign(target.substr(0, query));
    if (query != std::string_view::npos) c.rawQuery_.assign(target.substr(query + 1));
    for (const auto& field : message) {
        c.requestHeaders_.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
    }
    c.bodyLimit_ = settings().bodyLimit;
    c.headRequest_ = c.method_ == "HEAD";
    bodyUnread_ = !parser.is_done();
    if (bodyUnread_) c.bodyReader_ = this;
}

void Connection::releaseBody() {
    context_.releaseBody();
    parser_.reset();
    bodyReservation_.release();
}

void Connection::buildHead(const Context& c, bool close, bool sayKeepAlive) {
    int status = c.status_ == 0 ? 200 : c.status_;
    head_.clear();
    head_ += "HTTP/1.1 ";
    appendDecimal(head_, static_cast<uint64_t>(status));
    head_ += ' ';
    head_ += reasonPhrase(status);
    head_ += "\r\nDate: ";
    head_ += httpDate();
    head_ += "\r\n";
    for (const auto& [name, value] : c.responseHeaders_) {
        if (!isFramedByServer(name)) appendHeaderLine(head_, name, value);
    }
    if (bodyAllowed(status)) {
        head_ += "Content-Length: ";
        appendDecimal(head_, c.responseBodySize());
        head_ += "\r\n";
    }
    if (close)
        head_ += "Connection: close\r\n";
    else if (sayKeepAlive)
        head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";
}

// The rest of a spilled answer after its head: the spill buffer in pieces, then the tail.
asio::awaitable<bool> Connection::writeSpilledBody() {
    const base::SpillBuffer& spill = *context_.responseSpill();
    std::string piece(kSpillPiece, '\0');
    for (size_t offset = 0; offset < spill.size();) {
        const size_t n = spill.read(offset, piece.data(), piece.size());
        if (n == 0) co_return false;  // the file could not be read: the answer is cut short
        deadline_ = SteadyClock::now() + std::chrono::seconds(settings().writeTimeoutSeconds);
        auto [ec, written] =
            co_await asio::async_write(socket_, asio::const_buffer(piece.data(), n), kNoThrow);
        if (ec) co_return false;
        offset += n;
    }
    const std::string& tail = context_.responseTail();
    auto [ec, written] =
        co_await asio::async_write(socket_, asio::const_buffer(tail.data(), tail.size()), kNoThrow);
    co_return !ec;
}

asio::awaitable<bool> Connection::writeHead(std::string_view body) {
    phase_ = Phase::kWriting;
    deadline_ = SteadyClock::now() + std::chrono::seconds(settings().writeTimeoutSeconds);
    std::array<asio::const_buffer, 2> buffers{asio::const_buffer(head_.data(), head_.size()),
                                              asio::const_buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kNoThrow);
    co_return !ec;
}

asio::awaitable<void> Connection::answer(const PlainAnswer& a) {
    context_.reset();
    context_.status_ = a.status;
    context_.setHeader("Content-Type", kPlainText);
    if (a.retryLater) context_.setHeader("Retry-After", kNoRoomRetryAfter);
    context_.responseBody_.assign(a.text);
    buildHead(context_, a.close, a.sayKeepAlive);
    co_await writeHead(a.headRequest ? std::string_view() : context_.responseBody_);
}

// The framework's own answer to a request it could not read (none when the peer is gone),
// then the close. The method is known once the request line has been read, even when the
// rest of the head has been refused (a Content-Length over the limit).
asio::awaitable<void> Connection::refuse(const ReadResult& read) {
    PlainAnswer refusal;
    refusal.status = read.status;
    refusal.text = read.text;
    refusal.retryLater = read.retryLater;
    refusal.headRequest = parser_ && parser_->get().method() == bhttp::verb::head;
    releaseBody();
    if (read.kind != ReadResult::kAnswer) co_return;
    co_await answer(refusal);
    co_await linger();
}

asio::awaitable<void> Connection::linger() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    phase_ = Phase::kLingering;
    deadline_ = SteadyClock::now() + kLingerTime;
    timedOut_ = false;
    for (;;) {
        buffer_.consume(buffer_.size());
        auto [readError, n] = co_await socket_.async_read_some(buffer_.prepare(16384), kNoThrow);
        if (readError || timedOut_) co_return;
    }
}

asio::awaitable<void> Connection::serve() {
    const auto readTimeout = std::chrono::seconds(settings().readTimeoutSeconds);
    auto readStart = SteadyClock::now();
    for (;;) {
        if (server_.stopping.load(std::memory_order_relaxed)) break;
        parser_.emplace();
        // The header limit is enforced over the whole header by readRequest.
        parser_->header_limit(static_cast<std::uint32_t>(settings().headerLimit + 1));
        parser_->body_limit(settings().bodyLimit);
        phase_ = buffer_.size() == 0 ? Phase::kIdle : Phase::kReading;
        readDeadline_ = readStart + readTimeout;
        deadline_ = readDeadline_;
        timedOut_ = false;
        ReadResult read = co_await readRequest(*parser_, false);
        if (read.kind == ReadResult::kClosed) break;
        if (read.kind == ReadResult::kAnswer) {
            co_await refuse(read);
            break;
        }
        // A frame of its own, so that an idle connection keeps only this loop's small one.
        if (!co_await serveRequest()) break;
        readStart = SteadyClock::now();
        giveBackReadBuffer();
    }
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

asio::awaitable<bool> Connection::serveRequest() {
    phase_ = Phase::kHandling;
    deadline_ = SteadyClock::time_point::max();
    bool keepAlive = parser_->get().keep_alive();
    bool http10 = parser_->get().version() < 11;
    if (!isKnownMethod(parser_->get().method_string())) {
        // Its body is read all the same, so that the connection stays usable.
        if (!parser_->is_done()) {
            ReadResult body = co_await readWholeBody();
            if (body.kind != ReadResult::kRequest) {
                co_await refuse(body);
                co_return false;
            }
        }
        releaseBody();
        PlainAnswer invalid;
        invalid.text = "Invalid http method";
        invalid.close = !keepAlive || server_.stopping.load();
        invalid.sayKeepAlive = http10 && !invalid.close;
        co_await answer(invalid);
        co_return !invalid.close;
    }

    // The chain starts with the head alone; readBody brings the body when a step needs it.
    fillContext(*parser_);
    try {
        co_await server_.app.dispatch(context_);
    } catch (const std::exception& e) {
        context_.fail({500, e.what()});
    } catch (...) {
        context_.fail({500, "unknown error"});
    }
    if (bodyFailure_) {
        ReadResult failure = std::move(*bodyFailure_);
        bodyFailure_.reset();
        co_await refuse(failure);
        co_return false;
    }
    if (auto& error = context_.pendingError()) {
        Error e = std::move(*error);
        error.reset();
        handleError(context_, e);
    }

    // A body nobody asked for is not read: the connection cannot carry another request.
    const bool bodyUnread = bodyUnread_;
    releaseBody();
    bool close = !keepAlive || server_.stopping.load() || bodyUnread;
    buildHead(context_, close, http10 && !close);
    int status = context_.status_ == 0 ? 200 : context_.status_;
    std::string_view body;
    if (bodyAllowed(status) && !context_.headRequest_) body = context_.responseBody_;
    if (!co_await writeHead(body)) co_return false;
    if (!body.empty() && context_.responseSpill() && !co_await writeSpilledBody()) co_return false;
    if (bodyUnread) {
        co_await linger();
        co_return false;
    }
    co_return !close;
}

asio::awaitable<void> runConnection(Server::Impl* server, ReactorState* reactor,
                                    tcp::socket socket) {
    Connection connection(*server, *reactor, std::move(socket));
    try {
        co_await connection.serve();
    } catch (const std::exception& e) {
        base::log::printf("connection: %s", e.what());
    }
}

}  // namespace

template <class F>
void Server::Impl::forEachConnection(F f) {
    for (auto& reactor : reactors) {
        ReactorState* state = reactor.get();
        asio::post(state->ioc, [state, f] {
            for (Connection* c = state->connections; c;) {
                Connection* next = c->next();
                f(*c);
                c = next;
            }
        });
    }
}

std::optional<std::string> Server::Impl::listen(const std::string& port, unsigned short& bound) {
    const std::string prefix = "failed to listen: listen tcp4 :" + port + ": ";
    // getaddrinfo takes a number above 65535 modulo 2^16 (70000 would listen on 4464).
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
        const std::string_view digits =
            std::string_view(port).substr(std::min(port.find_first_not_of('0'), port.size()));
        if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) {
            return prefix + "invalid port";
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(nullptr, port.c_str(), &hints, &found);
    if (rc != 0) return prefix + gai_strerror(rc);
    unsigned short number = ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port);
    freeaddrinfo(found);

    boost::system::error_code ec;
    acceptor.emplace(reactors[0]->ioc);
    acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::any(), number), ec);
    if (ec) {
        acceptor.reset();
        return prefix + "bind: " + ec.message();
    }
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.reset();
        return prefix + ec.message();
    }
    bound = acceptor->local_endpoint(ec).port();
    return std::nullopt;
}

asio::awaitable<void> Server::Impl::acceptConnections() {
    asio::steady_timer pause(reactors[0]->ioc);
    for (;;) {
        ReactorState& target = *reactors[nextReactor++ % reactors.size()];
        auto [ec, socket] = co_await acceptor->async_accept(target.ioc, kNoThrow);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open() || stopping) co_return;
            // Out of descriptors and the like: wait a moment instead of spinning.
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(kNoThrow);
            continue;
        }
        boost::system::error_code ignored;
        if (stopping || connections.load() >= settings.maxConnections) {
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        connections.fetch_add(1);
        asio::co_spawn(target.ioc, runConnection(this, &target, std::move(socket)), asio::detached);
    }
}

void Server::Impl::startSweep(ReactorState& reactor) {
    reactor.sweep->expires_after(kSweepInterval);
    reactor.sweep->async_wait([this, &reactor](const boost::system::error_code& ec) {
        if (ec) return;
        auto now = SteadyClock::now();
        for (Connection* c = reactor.connections; c;) {
            Connection* next = c->next();
            c->checkDeadline(now);
            c = next;
        }
        startSweep(reactor);
    });
}

void Server::Impl::beginShutdown() {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    forEachConnection([](Connection& c) { c.closeIfIdle(); });
    asio::co_spawn(reactors[0]->ioc, drain(), asio::detached);
}

asio::awaitable<void> Server::Impl::waitForConnections(SteadyClock::time_point until) {
    asio::steady_timer tick(reactors[0]->ioc);
    while (connections.load() > 0 && SteadyClock::now() < until) {
        tick.expires_after(kDrainInterval);
        co_await tick.async_wait(kNoThrow);
        forEachConnection([](Connection& c) { c.closeIfIdle(); });
    }
}

asio::awaitable<void> Server::Impl::drain() {
    co_await waitForConnections(SteadyClock::now() +
                                std::chrono::seconds(settings.shutdownGraceSeconds));
    if (connections.load() > 0) {
        // Connections waiting on sockets end at once; handlers still running are not waited
        // for: their coroutines are destroyed with the reactors.
        forEachConnection([](Connection& c) { c.forceClose(); });
        co_await waitForConnections(SteadyClock::now() + kDrainInterval * 2);
    }
    for (auto& reactor : reactors) reactor->ioc.stop();
}

Server::Server(App& app, ServerSettings settings, int reactors)
    : impl_(std::make_unique<Impl>(app, std::move(settings))) {
    if (reactors < 1) reactors = 1;
    for (int i = 0; i < reactors; ++i) impl_->reactors.push_back(std::make_unique<ReactorState>());
}

Server::~Server() {
    // Objects bound to the io_contexts go before them; the io_contexts then destroy any
    // coroutine still suspended on them.
    impl_->acceptor.reset();
    for (auto& reactor : impl_->reactors) {
        reactor->sweep.reset();
        reactor->work.reset();
    }
}

int Server::reactorCount() const { return static_cast<int>(impl_->reactors.size()); }

asio::io_context& Server::reactor(int i) { return impl_->reactors.at(static_cast<size_t>(i))->ioc; }

std::optional<std::string> Server::listenAndServe(const std::string& port) {
    Impl& impl = *impl_;
    raiseFileLimit();
    for (auto& reactor : impl.reactors) reactor->ioc.restart();
    unsigned short bound = 0;
    if (auto error = impl.listen(port, bound)) return error;
    printBanner(impl.settings.appName, bound);
    if (onListening) onListening(bound);

    for (auto& reactor : impl.reactors) {
        reactor->work.emplace(reactor->ioc.get_executor());
        reactor->sweep.emplace(reactor->ioc);
        impl.startSweep(*reactor);
    }
    asio::co_spawn(impl.reactors[0]->ioc, impl.acceptConnections(), asio::detached);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < impl.reactors.size(); ++i) {
        asio::io_context* ioc = &impl.reactors[i]->ioc;
        threads.emplace_back([ioc] { runReactor(*ioc); });
    }
    runReactor(impl.reactors[0]->ioc);
    for (auto& thread : threads) thread.join();
    for (auto& reactor : impl.reactors) reactor->work.reset();
    return std::nullopt;
}

void Server::serveConnection(int fd) {
    Impl& impl = *impl_;
    ReactorState& reactor = *impl.reactors[0];
    tcp::socket socket(reactor.ioc);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    impl.connections.fetch_add(1);
    asio::co_spawn(reactor.ioc, runConnection(&impl, &reactor, std::move(socket)), asio::detached);
}

size_t Server::bodyMemoryInUse() const { return impl_->bodyBudget.used(); }

void Server::shutdown() {
    Impl* impl = impl_.get();
    if (impl->stopping.exchange(true)) return;
    asio::post(impl->reactors[0]->ioc, [impl] { impl->beginShutdown(); });
}

}  // namespace http
