// The listening connection against a real PostgreSQL named by KELVRA_TEST_DATABASE_URL
// (skipped when it is not set): notifications, a terminated backend, probes, stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "db/listener.h"

namespace {

using namespace std::chrono_literals;

std::string testUrl() {
    // An empty variable counts as unset, because SetUp decides on skipping by testing for an empty
    // string.
    const char* url = std::getenv("KELVRA_TEST_DATABASE_URL");
    return url && *url ? url : "";
}

// What the handlers were told, in order.
struct Heard {
    int connected = 0;
    std::vector<std::string> disconnected;
    std::vector<std::string> payloads;

    // The lambdas hold `this`, so a Heard must stay in place and outlive its listener; the tests
    // declare it first for that reason. Payloads arrive as views and are copied into owned
    // strings.
    db::Listener::Handlers handlers() {
        return {[this] { ++connected; },
                [this](const std::string& reason) { disconnected.push_back(reason); },
                [this](std::string_view payload) { payloads.emplace_back(payload); }};
    }
};

class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testUrl().empty()) GTEST_SKIP() << "KELVRA_TEST_DATABASE_URL is not set";
        side_ = PQconnectdb(testUrl().c_str());
        // PQconnectdb hands back a connection object even when connecting failed. TearDown also
        // runs after a failed or skipped SetUp, so it frees the object in the first case and finds
        // side_ null in the second.
        ASSERT_EQ(PQstatus(side_), CONNECTION_OK) << PQerrorMessage(side_);
    }

    void TearDown() override {
        if (side_) PQfinish(side_);
    }

    // Runs the reactor until `done` holds or `limit` has passed; returns `done()`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            // An io_context that ran out of work stays stopped, and run_for would return at once
            // without restart(). The 5 ms slices let `done` be checked between handlers without a
            // handler having to stop the reactor.
            io_.restart();
            io_.run_for(5ms);
        }
        return done();
    }

    void runFor(std::chrono::milliseconds d) {
        // The condition never holds, so the reactor runs for the whole duration; this is how a
        // test shows that something does not happen.
        runUntil([] { return false; }, d);
    }

    std::string sideQuery(const std::string& sql) {
        PGresult* res = PQexec(side_, sql.c_str());
        // Gives the first column of the first row, or else the error text, which is empty for a
        // successful statement without rows. The value belongs to `res` and is copied before
        // PQclear. The call blocks, so no handler on io_ runs meanwhile.
        std::string out = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : PQresultErrorMessage(res);
        PQclear(res);
        return out;
    }

    void notify(const std::string& payload) {
        sideQuery("SELECT pg_notify('" + channel_ + "', '" + payload + "')");
    }

    // The listener's backends on this database.
    std::string listenerPids() {
        // Several backends come back joined by commas and none as an empty string, so callers can
        // check for exactly one process id or wait for none.
        return sideQuery(
            "SELECT coalesce(string_agg(pid::text, ',' ORDER BY pid), '') FROM pg_stat_activity "
            "WHERE application_name = 'kelvra-listener' AND datname = current_database()");
    }

    boost::asio::io_context io_;  // declared first: the listeners go before their reactor
    PGconn* side_ = nullptr;
    // The process id keeps test runs that share a server from hearing each other's notifications.
    const std::string channel_ = "kelvra_listener_test_" + std::to_string(::getpid());
};

TEST_F(ListenerTest, HandsOverNotificationsAndComesBackAfterItsBackendIsTerminated) {
    Heard heard;
    db::ListenerOptions options;
    options.minBackoff = 20ms;
    db::Listener listener(io_, testUrl(), channel_, heard.handlers(), options);
    listener.start();
    ASSERT_TRUE(runUntil([&] { return heard.connected == 1; }));

    notify("first");
    notify("second");
    ASSERT_TRUE(runUntil([&] { return heard.payloads.size() == 2; }));
    EXPECT_EQ(heard.payloads, (std::vector<std::string>{"first", "second"}));

    const std::string pid = listenerPids();
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(pid.find(','), std::string::npos) << pid;
    // The second argument makes the server wait up to 5000 ms for the backend to be gone, and "t"
    // is true in text form. The listener learns of the loss only when the reactor runs again.
    EXPECT_EQ(sideQuery("SELECT pg_terminate_backend(" + pid + ", 5000)"), "t");
    ASSERT_TRUE(runUntil([&] { return heard.connected == 2; }));
    ASSERT_EQ(heard.disconnected.size(), 1u);
    EXPECT_NE(heard.disconnected[0].find("terminating connection due to administrator command"),
              std::string::npos)
        << heard.disconnected[0];
    EXPECT_NE(listenerPids(), pid);

    notify("third");
    ASSERT_TRUE(runUntil([&] { return heard.payloads.size() == 3; }));
    EXPECT_EQ(heard.payloads.back(), "third");

    listener.stop();
    notify("after stop");
    runFor(100ms);
    EXPECT_EQ(heard.payloads.size(), 3u);
    EXPECT_EQ(heard.disconnected.size(), 1u);
    // The server may need a moment to end the backend after the connection closes, so its
    // disappearance is polled for.
    EXPECT_TRUE(runUntil([&] { return listenerPids().empty(); }));
}

TEST_F(ListenerTest, ProbesKeepAQuietConnectionListening) {
    Heard heard;
    db::ListenerOptions options;
    options.idleProbe = 20ms;
    options.probeTimeout = 2s;
    db::Listener listener(io_, testUrl(), channel_, heard.handlers(), options);
    listener.start();
    ASSERT_TRUE(runUntil([&] { return heard.connected == 1; }));
    const std::string pid = listenerPids();
    runFor(300ms);  // about fifteen probes
    notify("still here");
    ASSERT_TRUE(runUntil([&] { return heard.payloads.size() == 1; }));
    EXPECT_EQ(heard.connected, 1);
    EXPECT_TRUE(heard.disconnected.empty());
    // An unchanged process id, with a single connect and no disconnect, shows that the probes ran
    // on the original connection and did not replace it.
    EXPECT_EQ(listenerPids(), pid);
}

// A server that accepts connections and never says a word: the connection attempt times out,
// and since none ever succeeded, nothing is announced.
TEST_F(ListenerTest, AttemptsThatNeverSucceedAnnounceNothing) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one, which getsockname then reads
    // back for the connection string.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing calls accept: the kernel completes the TCP handshake from the backlog, and libpq
    // then waits for an answer that never comes. At 50 ms an attempt, 300 ms holds about six,
    // which fit in the backlog of 16.
    ASSERT_EQ(::listen(server, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silent =
        "postgres://kelvra@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
        "/kelvra?sslmode=disable";

    Heard heard;
    db::ListenerOptions options;
    options.minBackoff = 10ms;
    options.connectTimeout = 50ms;
    db::Listener listener(io_, silent, channel_, heard.handlers(), options);
    listener.start();
    runFor(300ms);
    EXPECT_EQ(heard.connected, 0);
    EXPECT_TRUE(heard.disconnected.empty());
    listener.stop();
    // Handlers left pending by stop() get a chance to run while the listener and `heard` still
    // exist.
    runFor(20ms);
    ::close(server);
}

}  // namespace
