// The cancellable background context handed to background tasks: cancelled once, at
// shutdown; a task sleeps on it and wakes early when it is cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace server {

class BackgroundContext {
  public:
    explicit BackgroundContext(boost::asio::io_context& reactor);
    ~BackgroundContext();

    // Thread-safe; later calls do nothing.
    void cancel();
    bool cancelled() const;

    // Waits `d` on the context's reactor; returns false when cancelled before or during the
    // wait.
    boost::asio::awaitable<bool> sleepFor(std::chrono::steady_clock::duration d);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace server
