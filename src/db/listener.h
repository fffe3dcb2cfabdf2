// A connection of its own that LISTENs on one channel and hands every notification to its
// owner: a non-blocking libpq connection driven by one reactor. When the connection breaks
// it is opened again, with growing pauses between attempts; notifications sent while it was
// away are lost, which the owner hears as "disconnected" and then "connected" again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace db {

struct ListenerOptions {
    // The pause before the first attempt after a failure; it doubles up to `maxBackoff` and
    // starts again from here once LISTEN is in force.
    std::chrono::milliseconds minBackoff{100};
    std::chrono::milliseconds maxBackoff{5000};
    // The longest a connection attempt (connect and LISTEN) may take.
    std::chrono::milliseconds connectTimeout{10000};
    // After this long without a word from the server a probe is sent; a probe that gets no
    // answer in `probeTimeout` counts as a broken connection (a peer gone without a close).
    std::chrono::milliseconds idleProbe{10000};
    std::chrono::milliseconds probeTimeout{5000};
};

class Listener {
  public:
    // Called on the listener's reactor.
    struct Handlers {
        // LISTEN is in force: from now on every notification on the channel arrives.
        std::function<void()> connected;
        // The connection broke (or an attempt failed) after `connected`; notifications are
        // missed until the next `connected`. `reason` is one line.
        std::function<void(const std::string& reason)> disconnected;
        std::function<void(std::string_view payload)> notified;
    };

    // `channel` is a constant name (sent as a quoted identifier). Nothing happens before start.
    Listener(boost::asio::io_context& reactor, std::string conninfo, std::string channel,
             Handlers handlers, ListenerOptions options = {});
    // Stops (see stop).
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Starts connecting on the reactor; the connection is kept until stop.
    void start();
    // Closes the connection for good; no handler is called afterwards. Call it on the
    // reactor's thread, or while no thread runs the reactor.
    void stop();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace db
