// Handles whose server cannot be used: a connection string libpq cannot parse, and a standby
// whose reads go to the primary while it cannot be reached. The standby tests need the
// PostgreSQL named by KELVRA_TEST_DATABASE_URL (skipped when it is not set); the same server
// stands in for primary and standby, told apart by the application_name of each handle.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "db/database.h"
#include "run_on.h"

namespace {

namespace asio = boost::asio;
using db::ErrorKind;
using db::Result;

TEST(DatabaseCreate, TextsLibpqCannotParseMakeAnUnavailableDatabase) {
    // Creation succeeds even for these texts, and the failure appears on each call instead: ping,
    // batch and query must all report kUnreachable with a message that is not empty and fits on
    // one line.
    for (const char* bad : {"not a url ===", "host=localhost port", "nosuchkey=1",
                            "postgres://u@h/db?nosuchparam=1", "postgres://[::1"}) {
        asio::io_context io;
        std::string error;
        auto database = db::Database::create(bad, {}, error);
        ASSERT_TRUE(database) << bad << ": " << error;
        database->attach(io);
        for (const Result& r : {runOn(io, database->ping()), runOn(io, database->batch("SELECT 1")),
                                runOn(io, database->query("SELECT 1"))}) {
            EXPECT_EQ(r.errorKind(), ErrorKind::kUnreachable) << bad;
            EXPECT_FALSE(r.error().empty()) << bad;
            EXPECT_EQ(r.error().find('\n'), std::string::npos) << bad << ": " << r.error();
        }
    }
}

// The parts of the test server's connection string, in keyword form.
std::map<std::string, std::string> testServer() {
    std::map<std::string, std::string> parts;
    const char* url = std::getenv("KELVRA_TEST_DATABASE_URL");
    if (!url || !*url) return parts;
    PQconninfoOption* options = PQconninfoParse(url, nullptr);
    // The array ends at an entry whose keyword is null. A URL that cannot be parsed yields a null
    // array, which leaves the map empty, and the fixture then skips its tests. Values are copied
    // into the map before the array is freed.
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (o->val && *o->val) parts[o->keyword] = o->val;
    }
    PQconninfoFree(options);
    return parts;
}

std::string conninfo(const std::map<std::string, std::string>& parts) {
    std::string text;
    for (const auto& [key, value] : parts) text += key + "='" + value + "' ";
    return text;
}

class StandbyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = testServer();
        if (server_.empty()) GTEST_SKIP() << "KELVRA_TEST_DATABASE_URL is not set";
        if (const char* port = std::getenv("PGPORT")) savedPort_ = port;
    }
    void TearDown() override {
        if (savedPort_)
            ::setenv("PGPORT", savedPort_->c_str(), 1);
        else
            ::unsetenv("PGPORT");
    }

    std::unique_ptr<db::Database> handle(std::string name, bool portFromEnvironment) {
        // The parts are copied, so changing the name or dropping the port for one handle leaves
        // server_ intact for the others and for standbyReachable.
        auto parts = server_;
        parts["application_name"] = std::move(name);
        // Without a port in its connection string, libpq takes PGPORT's at every connection
        // attempt: the test moves the standby out of reach and back that way.
        if (portFromEnvironment) parts.erase("port");
        std::string error;
        auto database = db::Database::create(conninfo(parts), {2}, error);
        EXPECT_TRUE(database) << error;
        if (database) database->attach(io_);
        return database;
    }

    std::unique_ptr<db::Database> standbyOf(db::Database& primary,
                                            std::chrono::milliseconds retryInterval) {
        db::StandbyOptions options;
        // The callbacks capture the fixture, which outlives the handles made inside a test. They
        // count transitions, so a test can tell an outage reported once from one reported on every
        // call.
        options.lost = [this](const Result& failure) {
            ++lost_;
            lastLoss_ = failure.error();
        };
        options.back = [this] { ++back_; };
        options.retryInterval = retryInterval;
        auto parts = server_;
        parts["application_name"] = "standby";
        // A port in the connection string would win over PGPORT, and standbyReachable would then
        // have no effect on this handle.
        parts.erase("port");
        std::string error;
        auto database =
            db::Database::createStandby(conninfo(parts), {2}, primary, std::move(options), error);
        EXPECT_TRUE(database) << error;
        if (database) database->attach(io_);
        return database;
    }

    // Port 1 stands for a place where no server is expected to listen. The change affects the
    // whole process but only connections opened later. The real port comes from server_, so tests
    // that call this first skip themselves when the URL names none.
    void standbyReachable(bool reachable) {
        ::setenv("PGPORT", reachable ? server_["port"].c_str() : "1", 1);
    }

    // Which handle served the call: the application_name of its connection.
    std::string servedBy(db::Database& database) {
        // The setting is read on the server, within the session that runs the query, so it names
        // the connection that really served the call. A failed query returns its error text, which
        // matches neither handle name and shows up in the failed comparison.
        Result r = runOn(io_, database.query("SELECT current_setting('application_name')"));
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? std::string(r.text(0, 0)) : r.error();
    }

    asio::io_context io_;
    std::map<std::string, std::string> server_;
    std::optional<std::string> savedPort_;
    int lost_ = 0;
    int back_ = 0;
    std::string lastLoss_;
};

TEST_F(StandbyTest, ReadsFromThePrimaryWhileTheStandbyIsOutReportingTheOutageOnce) {
    if (server_.count("port") == 0) GTEST_SKIP() << "the test server's port is not explicit";
    auto primary = handle("primary", false);
    // With an interval of zero the standby may be tried again on every call, so a single loss
    // report cannot be put down to waiting between attempts.
    auto standby = standbyOf(*primary, std::chrono::milliseconds(0));

    standbyReachable(false);
    // Every kind of call goes to the primary, no statement having reached the standby.
    EXPECT_EQ(servedBy(*standby), "primary");
    EXPECT_EQ(servedBy(*standby), "primary");
    EXPECT_TRUE(runOn(io_, standby->ping()).ok());
    EXPECT_TRUE(runOn(io_, standby->batch("SELECT 1; SELECT 2")).ok());
    std::string streamed;
    // Rows reach the callback instead of the returned result, so the name is picked up there and
    // `rows` is checked only for success.
    Result rows = runOn(io_, standby->queryRows("SELECT current_setting('application_name')", {},
                                                [&](const Result& row) {
                                                    streamed = std::string(row.text(0, 0));
                                                }));
    EXPECT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(streamed, "primary");
    for (const Result& r : runOn(io_, standby->pipeline({{"SELECT 1", {}}, {"SELECT 2", {}}})))
        EXPECT_TRUE(r.ok()) << r.error();
    // Six calls have gone to the primary by now: two through servedBy, then ping, batch, queryRows
    // and pipeline. Only the first may report the loss.
    EXPECT_EQ(lost_, 1);
    // The report carries the text of the connection failure, address included, so this expects a
    // test server reached at 127.0.0.1.
    EXPECT_NE(lastLoss_.find("127.0.0.1"), std::string::npos) << lastLoss_;
    EXPECT_EQ(back_, 0);

    standbyReachable(true);
    // The interval is zero, so the first call after the port is restored already goes to the
    // standby. The second call checks that the return is announced once and not on each success.
    EXPECT_EQ(servedBy(*standby), "standby");
    EXPECT_EQ(servedBy(*standby), "standby");
    EXPECT_EQ(back_, 1);
    EXPECT_EQ(lost_, 1);
}

TEST_F(StandbyTest, TriesTheStandbyAgainOnlyAfterTheRetryInterval) {
    if (server_.count("port") == 0) GTEST_SKIP() << "the test server's port is not explicit";
    auto primary = handle("primary", false);
    // An hour cannot pass during the test, so the call after the port is restored still goes to
    // the primary, and `back` stays silent because the standby has not been tried again.
    auto standby = standbyOf(*primary, std::chrono::hours(1));
    standbyReachable(false);
    EXPECT_EQ(servedBy(*standby), "primary");
    standbyReachable(true);
    EXPECT_EQ(servedBy(*standby), "primary");
    EXPECT_EQ(lost_, 1);
    EXPECT_EQ(back_, 0);
}

TEST_F(StandbyTest, AStatementTheStandbyRefusesIsTheAnswer) {
    if (server_.count("port") == 0) GTEST_SKIP() << "the test server's port is not explicit";
    auto primary = handle("primary", false);
    auto standby = standbyOf(*primary, std::chrono::milliseconds(0));
    standbyReachable(true);
    Result r = runOn(io_, standby->query("SELECT * FROM no_such_table_here"));
    EXPECT_EQ(r.errorKind(), ErrorKind::kRefused) << r.error();
    // 42P01 is PostgreSQL's code for an undefined table. The same server stands behind both
    // handles, so the primary would give the same answer; it is lost_ staying at zero that shows
    // the refusal was not taken for an outage.
    EXPECT_EQ(r.sqlstate(), "42P01");
    EXPECT_EQ(lost_, 0);
}

TEST_F(StandbyTest, AClosedStandbyFailsInsteadOfReadingFromThePrimary) {
    if (server_.count("port") == 0) GTEST_SKIP() << "the test server's port is not explicit";
    auto primary = handle("primary", false);
    auto standby = standbyOf(*primary, std::chrono::milliseconds(0));
    standby->close();
    io_.restart();
    // Runs whatever close() left on the reactor until no work remains, so the query below meets a
    // handle that has finished closing.
    io_.run();
    EXPECT_TRUE(runOn(io_, standby->query("SELECT 1")).unreachable());
    // A deliberate close is not an outage: the query fails as unreachable, and the `lost` callback
    // is not called.
    EXPECT_EQ(lost_, 0);
}

}  // namespace
