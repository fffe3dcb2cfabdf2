// Lending a reactor's connections in arrival order, with no busy waiting: a caller that
// finds none free sleeps on a timer that the returning caller cancels after handing it the
// connection directly, so nobody can overtake the callers already waiting.
#include "db/pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace db {

namespace asio = boost::asio;

struct Pool::Waiter {
    explicit Waiter(asio::io_context& reactor) : timer(reactor) {}
    asio::steady_timer timer;
    Connection* conn = nullptr;
};

Lease::Lease(std::shared_ptr<Pool> pool, Connection* conn) : pool_(std::move(pool)), conn_(conn) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        giveBack();
        pool_ = std::move(other.pool_);
        conn_ = std::exchange(other.conn_, nullptr);
    }
    return *this;
}

Lease::~Lease() { giveBack(); }

void Lease::giveBack() {
    if (conn_ && pool_) pool_->release(conn_);
    conn_ = nullptr;
    pool_.reset();
}

Pool::Pool(asio::io_context& reactor, std::string conninfo, int size) : reactor_(reactor) {
    for (int i = 0; i < std::max(size, 1); ++i) {
        connections_.push_back(std::make_unique<Connection>(reactor, conninfo));
        free_.push_back(connections_.back().get());
    }
}

Pool::~Pool() = default;

asio::awaitable<Lease> Pool::acquire(std::chrono::steady_clock::time_point deadline) {
    if (closed_) co_return Lease{};
    Connection* conn = nullptr;
    if (!free_.empty()) {
        // Waiters are handed connections directly, so a free one means nobody waits. An open
        // connection is preferred to one that still has to connect.
        auto it =
            std::find_if(free_.begin(), free_.end(), [](Connection* c) { return c->isOpen(); });
        if (it == free_.end()) it = free_.end() - 1;
        conn = *it;
        free_.erase(it);
    } else {
        auto waiter = std::make_shared<Waiter>(reactor_);
        waiter->timer.expires_at(deadline);
        waiters_.push_back(waiter);
        co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A connection handed over just as the deadline passed is taken all the same, so
        // that it goes back to the pool with the lease.
        conn = waiter->conn;
        if (!conn) co_return Lease{};
    }
    co_return Lease(shared_from_this(), conn);
}

void Pool::release(Connection* conn) {
    if (closed_) {
        conn->close();
        return;
    }
    while (!waiters_.empty()) {
        // A waiter whose caller has gone away (its coroutine was destroyed) is skipped.
        std::shared_ptr<Waiter> waiter = waiters_.front().lock();
        waiters_.pop_front();
        if (waiter) {
            waiter->conn = conn;
            waiter->timer.cancel();
            return;
        }
    }
    free_.push_back(conn);
}

void Pool::close() {
    closed_ = true;
    for (Connection* conn : free_) conn->close();
    while (!waiters_.empty()) {
        if (auto waiter = waiters_.front().lock()) waiter->timer.cancel();
        waiters_.pop_front();
    }
}

}  // namespace db
