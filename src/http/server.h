// The HTTP/1.1 server: IPv4 listener, one reactor (io_context) per thread, connection
// coroutines with read and write deadlines, the framework's own plain-text answers
// (400 invalid method, 413, 431, 408, 502, 400, 503 when bodies have no room) and graceful
// shutdown. The chain starts once the request head has arrived; the body is read when a step
// that needs it is reached (see headStep), within the budget of memory for bodies.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/app.h"

namespace boost::asio {
class io_context;
}

namespace http {

struct ServerSettings {
    std::string appName = "KELVRA Observability Platform";
    size_t bodyLimit = 52428800;
    // What the request bodies of all connections together may hold in memory; a body that
    // does not fit waits for room until its read deadline, then is answered 503.
    size_t maxBodyMemory = size_t{1} << 30;
    size_t headerLimit = 4096;
    int readTimeoutSeconds = 30;
    int writeTimeoutSeconds = 30;
    size_t maxConnections = 262144;
    // Requests in flight at shutdown are given this long to finish.
    int shutdownGraceSeconds = 30;
};

class Server {
  public:
    Server(App& app, ServerSettings settings, int reactors);
    ~Server();

    // The reactors, so that other components (the database pools) can attach to them before
    // serving starts. reactor(0) also runs start-up work and background tasks.
    //
    // Start-up work may run on reactor(0) before listenAndServe, from the thread that will
    // call it: co_spawn the coroutine with use_future and call reactor(0).run_one() until
    // the future is ready. Tasks co_spawned on any reactor before listenAndServe start once
    // it runs the reactors. listenAndServe restart()s every reactor first, so a reactor that
    // ran out of work (and so stopped) during start-up serves normally.
    int reactorCount() const;
    boost::asio::io_context& reactor(int i);

    // Binds 0.0.0.0:port and serves until shutdown() has drained the connections. Returns
    // the error text ("failed to listen: ...") when the port cannot be listened on; prints
    // the start-up banner to standard output once listening. Reactor 0 runs on the calling
    // thread, the others on threads of their own, joined before returning. When it returns,
    // every reactor is stopped: coroutines still suspended on them (database connections,
    // background tasks) are not resumed, and are destroyed with the Server.
    std::optional<std::string> listenAndServe(const std::string& port);

    // Thread-safe and non-blocking; only the first call acts. Closes the listener at once,
    // closes idle keep-alive connections, lets requests being served finish (bounded by
    // shutdownGraceSeconds, then the rest is closed), then stops the reactors so that
    // listenAndServe returns.
    void shutdown();

    // Called by listenAndServe once the socket is open, before serving starts (tests use it
    // to learn the port).
    std::function<void(unsigned short port)> onListening;

    // Serves one connection over `fd`, a connected stream socket (one end of a socketpair,
    // say), on reactor(0) as an accepted connection is served; the server owns `fd` from
    // then on. The caller runs reactor(0), which runs out of work once the connection has
    // ended. Tests and the request reader's fuzz target drive connections this way, without
    // a listener.
    void serveConnection(int fd);
    // What the requests being served hold of the memory budget for bodies.
    size_t bodyMemoryInUse() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
