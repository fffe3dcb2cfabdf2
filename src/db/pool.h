// The connections of one reactor: a fixed number of lazily opened connections, lent to one
// caller at a time; callers that find none free wait in arrival order. Used only from its
// reactor's thread, so it needs no locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "db/connection.h"

namespace db {

class Pool;

// A connection on loan; it goes back to its pool when the lease ends. An empty lease means
// the pool was closed.
class Lease {
  public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, Connection* conn);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    explicit operator bool() const { return conn_ != nullptr; }
    Connection* operator->() const { return conn_; }

  private:
    void giveBack();
    std::shared_ptr<Pool> pool_;  // keeps the pool (and the connection) alive while lent
    Connection* conn_ = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
  public:
    Pool(boost::asio::io_context& reactor, std::string conninfo, int size);
    ~Pool();

    boost::asio::io_context& reactor() { return reactor_; }

    // A free connection (not necessarily open), after the callers that came first; an empty
    // lease when the pool is closed or `deadline` passes first.
    boost::asio::awaitable<Lease> acquire(std::chrono::steady_clock::time_point deadline =
                                              std::chrono::steady_clock::time_point::max());
    bool closed() const { return closed_; }

    // Closes the free connections now and the lent ones when they come back; wakes every
    // waiting caller with an empty lease.
    void close();

  private:
    friend class Lease;
    struct Waiter;

    void release(Connection* conn);

    boost::asio::io_context& reactor_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<Connection*> free_;
    std::deque<std::weak_ptr<Waiter>> waiters_;
    bool closed_ = false;
};

}  // namespace db
