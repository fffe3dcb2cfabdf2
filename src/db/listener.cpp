// The listening connection. It idles with a read waiting on its socket; whatever arrives is
// read with PQconsumeInput, which also collects the notifications that PQnotifies hands out.
// A probe after a quiet spell tells a live server from a peer that vanished without closing.
#include "db/listener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "db/text.h"

namespace db {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kApplicationName = "kelvra-listener";

enum class Wait { kRead, kWrite };
enum class Woken { kReady, kTimedOut, kStopped };

bool endsSession(const PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    return severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

}  // namespace

struct Listener::Impl {
    Impl(asio::io_context& reactor, std::string conninfo, std::string channel, Handlers handlers,
         ListenerOptions options)
        : reactor(reactor),
          conninfo(std::move(conninfo)),
          channel(std::move(channel)),
          handlers(std::move(handlers)),
          options(options),
          socket(reactor),
          timer(reactor) {}

    static asio::awaitable<void> run(std::shared_ptr<Impl> self);
    // Connects and sends LISTEN; false (with the reason) when that failed or stop came first.
    asio::awaitable<bool> open(std::string& reason);
    // Hands over notifications until the connection breaks (with the reason) or stop.
    asio::awaitable<void> receive(std::string& reason);
    asio::awaitable<Woken> wait(Wait what, Clock::time_point until);
    asio::awaitable<bool> flush(Clock::time_point until);
    void deliverNotifications();
    std::string connectionError() const;
    void closeConnection();
    void stop();
    static void noticed(void* self, const PGresult* res);

    asio::io_context& reactor;
    const std::string conninfo;
    const std::string channel;
    const Handlers handlers;
    const ListenerOptions options;
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;  // the deadline of a wait, or the pause between attempts
    PGconn* conn = nullptr;
    bool started = false;
    bool stopped = false;
    // The FATAL the server sent before closing (a terminated backend says why); it names a
    // break better than libpq's "server closed the connection unexpectedly".
    std::string farewell;
};

void Listener::Impl::noticed(void* self, const PGresult* res) {
    // Not printed (libpq's default writes notices to standard error).
    if (endsSession(res)) {
        static_cast<Impl*>(self)->farewell = foldMessage(PQresultErrorMessage(res));
    }
}

std::string Listener::Impl::connectionError() const {
    if (!farewell.empty()) return farewell;
    std::string text = conn ? foldMessage(PQerrorMessage(conn)) : std::string();
    return text.empty() ? "connection to the database lost" : text;
}

void Listener::Impl::closeConnection() {
    // libpq owns the descriptor and closes it in PQfinish; the reactor only lets go of it.
    if (socket.is_open()) socket.release();
    if (conn) PQfinish(conn);
    conn = nullptr;
    farewell.clear();
}

void Listener::Impl::stop() {
    if (stopped) return;
    stopped = true;
    timer.cancel();
    closeConnection();
}

asio::awaitable<Woken> Listener::Impl::wait(Wait what, Clock::time_point until) {
    if (stopped || !conn) co_return Woken::kStopped;
    const int fd = PQsocket(conn);
    // Without a socket the next libpq call reports the failure.
    if (fd < 0) co_return Woken::kReady;
    // The reactor reports edges only: readiness that is already there is seen by poll.
    pollfd p{fd, static_cast<short>(what == Wait::kRead ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) co_return Woken::kReady;
    if (Clock::now() >= until) co_return Woken::kTimedOut;

    if (!socket.is_open()) socket.assign(fd);
    timer.expires_at(until);
    using Descriptor = asio::posix::stream_descriptor;
    auto [order, waitEc, timerEc] =
        co_await asio::experimental::make_parallel_group(
            socket.async_wait(what == Wait::kRead ? Descriptor::wait_read : Descriptor::wait_write,
                              asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)waitEc;  // a failed wait is left to the next libpq call to report
    (void)timerEc;
    if (stopped) co_return Woken::kStopped;
    co_return order[0] == 1 ? Woken::kTimedOut : Woken::kReady;
}

asio::awaitable<bool> Listener::Impl::flush(Clock::time_point until) {
    for (;;) {
        const int f = PQflush(conn);
        if (f == 0) co_return true;
        if (f < 0) co_return false;
        if (co_await wait(Wait::kWrite, until) != Woken::kReady) co_return false;
    }
}

asio::awaitable<bool> Listener::Impl::open(std::string& reason) {
    const Clock::time_point until = Clock::now() + options.connectTimeout;
    // The connection string first, so that the name given after it wins over one it holds.
    const char* const keys[] = {"dbname", "application_name", nullptr};
    const char* const values[] = {conninfo.c_str(), kApplicationName, nullptr};
    conn = PQconnectStartParams(keys, values, 1);
    if (!conn) {
        reason = "out of memory";
        co_return false;
    }
    PQsetNoticeReceiver(conn, &Impl::noticed, this);

    // Before the first PQconnectPoll, libpq is in the state of PGRES_POLLING_WRITING.
    PostgresPollingStatusType state =
        PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            reason = connectionError();
            co_return false;
        }
        const Woken woken =
            co_await wait(state == PGRES_POLLING_READING ? Wait::kRead : Wait::kWrite, until);
        if (woken == Woken::kStopped) co_return false;
        // Between two polls libpq may close its socket and open another one (the next address
        // of a host name, a retry without SSL): the reactor lets go of it before every poll.
        if (socket.is_open()) socket.release();
        if (woken == Woken::kTimedOut) {
            reason = "the database did not answer the connection attempt in time";
            co_return false;
        }
        state = PQconnectPoll(conn);
    }
    if (PQsetnonblocking(conn, 1) != 0) {
        reason = connectionError();
        co_return false;
    }

    char* quoted = PQescapeIdentifier(conn, channel.data(), channel.size());
    if (!quoted) {
        reason = connectionError();
        co_return false;
    }
    const std::string listen = "LISTEN " + std::string(quoted);
    PQfreemem(quoted);
    if (!PQsendQuery(conn, listen.c_str()) || !co_await flush(until)) {
        if (!stopped) reason = connectionError();
        co_return false;
    }
    // The command's result, then the NULL that ends it.
    bool listening = false;
    for (;;) {
        if (!PQconsumeInput(conn)) {
            reason = connectionError();
            co_return false;
        }
        while (!PQisBusy(conn)) {
            PGresult* res = PQgetResult(conn);
            if (!res) co_return listening;
            listening = PQresultStatus(res) == PGRES_COMMAND_OK;
            if (!listening) reason = foldMessage(PQresultErrorMessage(res));
            PQclear(res);
        }
        const Woken woken = co_await wait(Wait::kRead, until);
        if (woken == Woken::kStopped) co_return false;
        if (woken == Woken::kTimedOut) {
            reason = "the database did not answer LISTEN in time";
            co_return false;
        }
    }
}

void Listener::Impl::deliverNotifications() {
    while (!stopped) {
        PGnotify* n = PQnotifies(conn);
        if (!n) return;
        const std::string payload(n->extra ? n->extra : "");
        PQfreemem(n);
        if (handlers.notified) handlers.notified(payload);
    }
}

asio::awaitable<void> Listener::Impl::receive(std::string& reason) {
    // Notifications that came with LISTEN's answer are read already.
    deliverNotifications();
    bool probing = false;
    Clock::time_point due = Clock::now() + options.idleProbe;
    for (;;) {
        const Woken woken = co_await wait(Wait::kRead, due);
        if (woken == Woken::kStopped) co_return;
        if (woken == Woken::kTimedOut) {
            if (probing) {
                reason = "the database did not answer a probe in time";
                co_return;
            }
            // An empty query: the server answers with an empty result and nothing else.
            due = Clock::now() + options.probeTimeout;
            if (!PQsendQuery(conn, "") || !co_await flush(due)) {
                if (!stopped) reason = connectionError();
                co_return;
            }
            probing = true;
            continue;
        }
        if (!PQconsumeInput(conn)) {
            reason = connectionError();
            co_return;
        }
        // The probe's result, then its NULL; without a probe the first call gives NULL.
        while (!PQisBusy(conn)) {
            PGresult* res = PQgetResult(conn);
            if (!res) {
                probing = false;
                break;
            }
            PQclear(res);
        }
        if (PQstatus(conn) == CONNECTION_BAD) {
            reason = connectionError();
            co_return;
        }
        deliverNotifications();
        if (!probing) due = Clock::now() + options.idleProbe;
    }
}

asio::awaitable<void> Listener::Impl::run(std::shared_ptr<Impl> self) {
    std::chrono::milliseconds backoff = self->options.minBackoff;
    bool announced = false;  // `connected` was called and no `disconnected` since
    while (!self->stopped) {
        std::string reason;
        if (co_await self->open(reason)) {
            backoff = self->options.minBackoff;
            announced = true;
            if (self->handlers.connected) self->handlers.connected();
            if (!self->stopped) co_await self->receive(reason);
        }
        if (self->stopped) co_return;
        self->closeConnection();
        if (announced) {
            announced = false;
            if (self->handlers.disconnected) self->handlers.disconnected(reason);
        }
        self->timer.expires_after(backoff);
        boost::system::error_code ec;
        co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        backoff = std::min(backoff * 2, self->options.maxBackoff);
    }
}

Listener::Listener(asio::io_context& reactor, std::string conninfo, std::string channel,
                   Handlers handlers, ListenerOptions options)
    : impl_(std::make_shared<Impl>(reactor, std::move(conninfo), std::move(channel),
                                   std::move(handlers), options)) {}

Listener::~Listener() { stop(); }

void Listener::start() {
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
    asio::co_spawn(impl_->reactor, Impl::run(impl_), asio::detached);
}

void Listener::stop() { impl_->stop(); }

}  // namespace db
