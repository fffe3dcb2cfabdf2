// The login lock-out rules as the database applies them, on a database of the test's own with
// the server's schema (KELVRA_TEST_DATABASE_URL names the cluster; skipped when unset): first
// driven with explicit clock readings, then with attempts racing from several instances.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/login_lockout.h"
#include "base/encoding.h"
#include "base/random.h"
#include "db/database.h"
#include "run_on.h"
#include "server/schema.h"

namespace {

namespace asio = boost::asio;
using auth::LoginLockout;
using auth::LoginState;

constexpr int64_t kMicro = 1000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kWindow = 15 * kMinute;

const base::Instant t0 = base::Instant::fromUnixSeconds(1'700'000'000);

std::string testUrl() {
    const char* url = std::getenv("KELVRA_TEST_DATABASE_URL");
    return url && *url ? url : "";
}

// The cluster's URL (or key=value text) with another database name.
std::string withDatabase(const std::string& url, const std::string& name) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url + " dbname=" + name;
    const size_t path = url.find('/', scheme + 3);
    const size_t query = url.find('?', scheme + 3);
    const std::string host = url.substr(0, std::min(path, query));
    return host + "/" + name + (query == std::string::npos ? "" : url.substr(query));
}

std::unique_ptr<db::Database> open(asio::io_context& io, const std::string& url, int size) {
    std::string error;
    auto database = db::Database::create(url, db::PoolOptions{size}, error);
    EXPECT_TRUE(database) << error;
    if (database) database->attach(io);
    return database;
}

// What an attempt came to, short enough to compare in tables.
std::string outcome(const std::optional<LoginState>& s) {
    if (!s) return "database error";
    if (s->locked) return "locked";
    if (s->lockedNow) return "locked now";
    return "counted, " + std::to_string(s->remaining) + " left";
}

class LoginLockoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testUrl().empty()) GTEST_SKIP() << "KELVRA_TEST_DATABASE_URL is not set";
        name_ = "kelvra_lockout_" + base::hexLower(base::randomBytes(6));
        auto admin = open(io_, testUrl(), 1);
        ASSERT_TRUE(admin);
        db::Result created = runOn(io_, admin->batch("CREATE DATABASE " + name_));
        ASSERT_TRUE(created.ok()) << created.error();
        admin->close();
        url_ = withDatabase(testUrl(), name_);
        database_ = open(io_, url_, 2);
        ASSERT_TRUE(database_);
        for (std::string_view batch : {server::kSchema, server::kSchemaAdditions}) {
            db::Result r = runOn(io_, database_->batch(batch));
            ASSERT_TRUE(r.ok()) << r.error();
        }
        lockout_.emplace(*database_);
    }

    void TearDown() override {
        if (name_.empty()) return;
        lockout_.reset();
        if (database_) database_->close();
        database_.reset();
        auto admin = open(io_, testUrl(), 1);
        db::Result dropped =
            runOn(io_, admin->batch("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"));
        EXPECT_TRUE(dropped.ok()) << dropped.error();
        admin->close();
    }

    std::string fail(const std::string& id, int64_t at) {
        return outcome(runOn(io_, lockout_->recordFailure(id, t0.plusNanos(at))));
    }
    std::string succeed(const std::string& id, int64_t at) {
        std::optional<LoginState> s = runOn(io_, lockout_->recordSuccess(id, t0.plusNanos(at)));
        return s && !s->locked ? "cleared" : outcome(s);
    }
    // "open", or the lock's time left in microseconds.
    std::string state(const std::string& id, int64_t at) {
        std::optional<LoginState> s = runOn(io_, lockout_->lockState(id, t0.plusNanos(at)));
        if (!s) return "database error";
        return s->locked ? std::to_string(s->lockLeftNanos / kMicro) + " us left" : "open";
    }
    int64_t rows() {
        db::Result r = runOn(io_, database_->query("SELECT count(*) FROM login_attempts"));
        int64_t n = -1;
        EXPECT_TRUE(r.ok() && r.row(0, n)) << r.error();
        return n;
    }

    asio::io_context io_;  // declared first: the databases go before their reactor
    std::string name_;
    std::string url_;
    std::unique_ptr<db::Database> database_;
    std::optional<LoginLockout> lockout_;
};

TEST_F(LoginLockoutTest, FiveQuickFailuresLockForFifteenMinutesFromTheFifth) {
    const std::string id = "ana@example.com";
    EXPECT_EQ(fail(id, 0), "counted, 4 left");
    EXPECT_EQ(fail(id, 1 * kSecond), "counted, 3 left");
    EXPECT_EQ(fail(id, 2 * kSecond), "counted, 2 left");
    EXPECT_EQ(state(id, 3 * kSecond), "open");
    EXPECT_EQ(fail(id, 3 * kSecond), "counted, 1 left");
    const int64_t fifth = 10 * kSecond;
    EXPECT_EQ(fail(id, fifth), "locked now");

    EXPECT_EQ(state(id, fifth + kMicro), std::to_string(kWindow / kMicro - 1) + " us left");
    EXPECT_EQ(state(id, fifth + 14 * kMinute + 59 * kSecond + 250'000'000), "750000 us left");
    EXPECT_EQ(state(id, fifth + kWindow - kMicro), "1 us left");
    EXPECT_EQ(state(id, fifth + kWindow), "open");
    EXPECT_EQ(state("bob@example.com", fifth + kMicro), "open");

    // The first failure after the lock has ended, more than a window after the fifth, starts
    // a new run.
    EXPECT_EQ(fail(id, fifth + kWindow + kMicro), "counted, 4 left");
    EXPECT_EQ(state(id, fifth + kWindow + 2 * kMicro), "open");
}

TEST_F(LoginLockoutTest, WindowIsMeasuredFromThePreviousFailureAndIncludesItsEdge) {
    const std::string id = "x@y.zz";
    EXPECT_EQ(fail(id, 0), "counted, 4 left");
    // Exactly one window later still counts...
    EXPECT_EQ(fail(id, kWindow), "counted, 3 left");
    EXPECT_EQ(fail(id, 2 * kWindow), "counted, 2 left");
    // ...one microsecond more does not.
    EXPECT_EQ(fail(id, 3 * kWindow + kMicro), "counted, 4 left");
    // Failures always more than a window apart never lock.
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(fail(id, 3 * kWindow + kMicro + i * (kWindow + kMicro)), "counted, 4 left");
    }
}

TEST_F(LoginLockoutTest, SuccessClearsTheFailuresButNotALock) {
    const std::string id = "ana@example.com";
    for (int i = 0; i < 4; ++i) fail(id, i * kSecond);
    EXPECT_EQ(succeed(id, 4 * kSecond), "cleared");
    EXPECT_EQ(fail(id, 5 * kSecond), "counted, 4 left");
    for (int i = 6; i < 9; ++i) fail(id, i * kSecond);
    EXPECT_EQ(fail(id, 9 * kSecond), "locked now");
    // A success decided while the lock is in force (its password checked before another
    // instance locked the address) is refused and lifts nothing.
    EXPECT_EQ(succeed(id, 11 * kSecond), "locked");
    EXPECT_EQ(state(id, 11 * kSecond),
              std::to_string((kWindow - 2 * kSecond) / kMicro) + " us left");
    EXPECT_EQ(succeed("never-seen@example.com", 0), "cleared");
}

TEST_F(LoginLockoutTest, FailuresDuringALockAreRefusedAndALockEndingRunCanLockAgain) {
    const std::string id = "ana@example.com";
    for (int i = 0; i < 4; ++i) fail(id, i * kSecond);
    const int64_t fifth = 4 * kSecond;
    EXPECT_EQ(fail(id, fifth), "locked now");
    // Decided while locked: refused, and the lock keeps its end.
    EXPECT_EQ(fail(id, kMinute), "locked");
    EXPECT_EQ(state(id, fifth + kWindow - kSecond), "1000000 us left");
    // The instant the lock ends is exactly a window after the fifth failure: the same run,
    // so the sixth failure locks again.
    EXPECT_EQ(fail(id, fifth + kWindow), "locked now");
    EXPECT_EQ(state(id, fifth + kWindow + kMinute),
              std::to_string(14 * kMinute / kMicro) + " us left");
}

TEST_F(LoginLockoutTest, PruningDropsOnlyRowsNoAnswerDependsOn) {
    for (int i = 0; i < 50; ++i) fail("spray" + std::to_string(i), 0);
    // Four failures whose last lies exactly one window before the pruning below: one run.
    for (int i = 0; i < 4; ++i) fail("edge", kMinute + i * kSecond);
    // A lock in force.
    for (int i = 0; i < 5; ++i) fail("locked", 10 * kMinute + i * kSecond);
    EXPECT_EQ(rows(), 52);

    const int64_t pruning = kMinute + 3 * kSecond + kWindow;
    db::Result pruned = runOn(io_, lockout_->prune(t0.plusNanos(pruning)));
    ASSERT_TRUE(pruned.ok()) << pruned.error();
    EXPECT_EQ(pruned.affectedRows(), 50);
    EXPECT_EQ(fail("edge", pruning), "locked now");
    EXPECT_NE(state("locked", pruning), "open");
    EXPECT_EQ(fail("spray7", pruning), "counted, 4 left");
}

// Three instances, each with connections of its own, send 21 failures for one address at once
// (on the database's clock): they are decided one after another, whichever session sends them.
TEST_F(LoginLockoutTest, ParallelFailuresFromSeveralInstancesAreDecidedOneAfterAnother) {
    constexpr int kInstances = 3;
    constexpr int kPerInstance = 7;
    const std::string id = "burst@example.com";
    std::vector<std::string> outcomes[kInstances];
    std::vector<std::thread> threads;
    for (int n = 0; n < kInstances; ++n) {
        threads.emplace_back([&, n] {
            asio::io_context io;
            auto instance = open(io, url_, kPerInstance);
            LoginLockout lockout(*instance);
            std::vector<std::future<std::optional<LoginState>>> attempts;
            for (int i = 0; i < kPerInstance; ++i) {
                attempts.push_back(asio::co_spawn(io, lockout.recordFailure(id), asio::use_future));
            }
            io.run();
            for (auto& attempt : attempts) outcomes[n].push_back(outcome(attempt.get()));
            instance->close();
        });
    }
    for (std::thread& t : threads) t.join();

    std::map<std::string, int> seen;
    for (const auto& list : outcomes)
        for (const std::string& o : list) ++seen[o];
    EXPECT_EQ(seen, (std::map<std::string, int>{{"counted, 4 left", 1},
                                                {"counted, 3 left", 1},
                                                {"counted, 2 left", 1},
                                                {"counted, 1 left", 1},
                                                {"locked now", 1},
                                                {"locked", 16}}));
    std::optional<LoginState> after = runOn(io_, lockout_->recordSuccess(id));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->locked);
    EXPECT_GT(after->lockLeftNanos, kWindow - kMinute);
}

}  // namespace
