// The database layer against a real PostgreSQL named by KELVRA_TEST_DATABASE_URL (tests that
// need it are skipped when it is not set); every test works in tables of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include "db/database.h"
#include "run_on.h"

namespace {

namespace asio = boost::asio;
using db::ErrorKind;
using db::Param;
using db::Result;
using db::Statement;

// An unset variable and one set to nothing both come back as an empty string, so SetUp needs a
// single empty() check to skip.
std::string testUrl() {
    const char* url = std::getenv("KELVRA_TEST_DATABASE_URL");
    // getenv returns null for an unset variable, and a std::string must not be built from null;
    // the test of url comes before the read of *url for the same reason.
    return url && *url ? url : "";
}

// Creates a pool with the given number of connections and attaches it to io, so io has to outlive
// the returned database. A failure is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value. The caller then gets null and has to check for it before going
// on.
std::unique_ptr<db::Database> openDatabase(asio::io_context& io, const std::string& url,
                                           int connections) {
    std::string error;
    auto database = db::Database::create(url, db::PoolOptions{connections}, error);
    EXPECT_TRUE(database) << error;
    // EXPECT_TRUE does not stop the function, so a failed create still reaches this line with a
    // null pointer.
    if (database) database->attach(io);
    return database;
}

TEST(DatabaseCreate, UnreachableServerFailsEveryCallButNotCreate) {
    asio::io_context io;
    // Port 1 on the loopback has nothing listening: the connection is refused at once.
    auto database = openDatabase(io, "postgres://kelvra@127.0.0.1:1/kelvra?sslmode=disable", 2);
    ASSERT_TRUE(database);

    // The failure belongs to the call: create() above succeeded with the same address. The message
    // has to name the host that was tried and stay on one line, which the two checks after the
    // error kind pin down.
    Result ping = runOn(io, database->ping());
    EXPECT_EQ(ping.errorKind(), ErrorKind::kUnreachable);
    EXPECT_NE(ping.error().find("127.0.0.1"), std::string::npos) << ping.error();
    EXPECT_EQ(ping.error().find('\n'), std::string::npos) << ping.error();
    EXPECT_TRUE(runOn(io, database->query("SELECT $1", {Param::int64(1)})).unreachable());
    EXPECT_TRUE(runOn(io, database->batch("SELECT 1; SELECT 2")).unreachable());
    // Three statements rather than one, so that the size checks below show one result per
    // statement even though nothing could be sent.
    std::vector<Statement> rows(3, Statement{"SELECT $1", {Param::text("x")}});
    using Many = asio::awaitable<std::vector<Result>> (db::Database::*)(std::vector<Statement>);
    // pipeline and transaction share one signature, so a member pointer lets the same checks run
    // on both. The inner parentheses at the call are needed because the function call binds
    // tighter than the .* operator.
    for (Many call : {&db::Database::pipeline, &db::Database::transaction}) {
        auto results = runOn(io, ((*database).*call)(rows));
        ASSERT_EQ(results.size(), 3u);
        for (const Result& r : results) EXPECT_TRUE(r.unreachable()) << r.error();
    }
    // copyRows takes the COPY text together with the rows as ordinary statements, and like the two
    // calls above it answers with one result per row. The connection fails first, so it does not
    // matter that these statements do not insert into t.
    auto copied = runOn(io, database->copyRows({"COPY t (v) FROM STDIN", rows}));
    ASSERT_EQ(copied.size(), 3u);
    for (const Result& r : copied) EXPECT_TRUE(r.unreachable()) << r.error();
}

// The parser turns the server's printed local time into seconds since 1970 in UTC, the fraction in
// nanoseconds and the printed offset in seconds east of UTC. The accepted cases check the three
// numbers apart, and the second list holds texts it must turn down with an empty result.
TEST(ParsePgTimestamp, ReadsIsoOutputWithItsOffset) {
    struct Case {
        const char* text;
        int64_t unixSeconds;
        int32_t nanos;
        int32_t offset;
    };
    // The instant is the printed time minus the offset. 15:04:05+01 is 14:04:05 UTC, so 1767312000
    // for the start of 2026-01-02 plus 50645 gives 1767362645. The same clock time with -08 is
    // 23:04:05 UTC, which gives 1767395045. Offsets may carry seconds: 05:53:28 is 18000 + 3180 +
    // 28 = 21208.
    const Case cases[] = {
        {"1970-01-01 00:00:00+00", 0, 0, 0},
        {"2026-01-02 15:04:05.123456+01", 1767362645, 123456000, 3600},
        {"2026-01-02 15:04:05.5-08", 1767395045, 500000000, -8 * 3600},
        {"2026-01-02 15:04:05+05:30", 1767346445, 0, 19800},
        {"1800-01-01 05:53:28+05:53:28", -5364662400, 0, 21208},
        {"0001-01-01 00:00:00+00", base::kZeroInstantUnixSeconds, 0, 0},
        {"2024-02-29 23:59:59.000001+00", 1709251199, 1000, 0},
        {"9999-12-31 23:59:59.999999+00", 253402300799, 999999000, 0},
        // The edges of the range as zones away from UTC print them.
        {"0001-12-31 19:03:58-04:56:02 BC", base::kZeroInstantUnixSeconds, 0, -17762},
        {"10000-01-01 05:29:59+05:30", 253402300799, 0, 19800},
    };
    for (const Case& c : cases) {
        auto t = db::parsePgTimestamp(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->unixSeconds, c.unixSeconds) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
        EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    }
    // Some of these are malformed: no offset, a T between date and time, a dot without digits,
    // one-digit offset parts, 60 offset minutes. Others are well formed but name no valid day or
    // hour, such as February 30 or hour 24. The rest lie outside years 1 to 9999. A written year
    // of 10000 or 1 BC is accepted above only where the offset brings the instant back into that
    // range.
    for (const char* bad :
         {"", "infinity", "-infinity", "2026-01-02 15:04:05", "2026-01-02T15:04:05+00",
          "2026-02-30 00:00:00+00", "2026-01-02 24:00:00+00", "2026-01-02 15:04:05.+00",
          "2026-01-02 15:04:05+5", "2026-01-02 15:04:05+05:3", "0001-01-01 00:00:00+00 BC",
          "10000-01-02 00:00:00+00", "0000-01-01 00:00:00+00", "0002-12-31 23:00:00+00 BC",
          "2026-01-02 15:04:05+05:60"})
        EXPECT_FALSE(db::parsePgTimestamp(bad)) << bad;
}

// Terminates the backend `pid` from the side connection after a while.
asio::awaitable<void> terminateLater(asio::steady_timer* timer, PGconn* side, std::string pid) {
    // The wait lets the victim statement get going first. The timer must run on the same
    // io_context as that statement, since nothing else drives it.
    timer->expires_after(std::chrono::milliseconds(200));
    co_await timer->async_wait(asio::use_awaitable);
    // With a timeout argument pg_terminate_backend waits up to 5000 ms for the backend to be gone
    // before it answers. PQexec blocks the reactor's thread meanwhile, so the pool sees the broken
    // connection only after this returns. The pid is a by-value parameter and lives in the
    // coroutine frame, which the detached start needs.
    PQclear(PQexec(side, ("SELECT pg_terminate_backend(" + pid + ", 5000)").c_str()));
}

// Occupies one pooled connection for 0.3 s and then notes which backend served it and that caller
// `index` is done. The two containers have no lock, so the tasks that share them must run on one
// thread, and they have to outlive the run of the io_context.
asio::awaitable<void> sleepAndRecord(db::Database* database, int index, std::vector<int>* finished,
                                     std::set<std::string>* pids) {
    // pg_sleep stands in the FROM clause, where it yields one row, so the pid comes back as a
    // single value after the sleep.
    Result r = co_await database->query("SELECT pg_backend_pid() FROM pg_sleep(0.3)");
    EXPECT_TRUE(r.ok()) << r.error();
    pids->insert(std::string(r.text(0, 0)));
    finished->push_back(index);
}

// Each test has a pool of two connections driven by io_, and beside it a plain libpq connection
// that the pool knows nothing of. Calls go through run(), and what they left in the database is
// checked through sideQuery(), which sees only committed data. Tests that need another pool size,
// time zone or deadline open a second database on an io_context of their own.
class DatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp here and the test body does not run, but TearDown still does,
        // with side_ null and tables_ empty.
        if (testUrl().empty()) GTEST_SKIP() << "KELVRA_TEST_DATABASE_URL is not set";
        side_ = PQconnectdb(testUrl().c_str());
        // A failed connection attempt still yields a PGconn that has to be freed; TearDown does
        // it, as it also runs after a fatal failure in SetUp.
        ASSERT_EQ(PQstatus(side_), CONNECTION_OK) << PQerrorMessage(side_);
        database_ = openDatabase(io_, testUrl(), 2);
        ASSERT_TRUE(database_);
    }

    void TearDown() override {
        // IF EXISTS is needed because some tests take a name from table() without creating the
        // table. The drop needs an exclusive lock on the table, so a transaction still open on a
        // pool connection that had touched it would make this wait.
        for (const std::string& table : tables_) sideQuery("DROP TABLE IF EXISTS " + table);
        if (side_) PQfinish(side_);
    }

    // Drives io_ until the task has its result and hands that back, so a test reads like blocking
    // code. The task is moved because an awaitable can have one owner only.
    template <class T>
    T run(asio::awaitable<T> task) {
        return runOn(io_, std::move(task));
    }

    // A fresh table name, dropped after the test.
    std::string table() {
        // The counter is shared by the tests of one process, and the process id keeps two test
        // processes on the same database apart. Process 4711 would get db_test_4711_1, then
        // db_test_4711_2.
        static int counter = 0;
        tables_.push_back("db_test_" + std::to_string(::getpid()) + "_" +
                          std::to_string(++counter));
        return tables_.back();
    }

    // Goes through the pool, and the batch has committed when this returns, so the side connection
    // and other pools see the table at once. After a failure the name is still returned and the
    // test goes on to fail at its first use.
    std::string makeTable(const std::string& columns) {
        std::string name = table();
        Result r = run(database_->batch("CREATE TABLE " + name + " (" + columns + ")"));
        EXPECT_TRUE(r.ok()) << r.error();
        return name;
    }

    // A statement over a plain blocking connection of its own: the view from outside.
    std::string sideQuery(const std::string& sql) {
        // Gives the first column of the first row, and otherwise the error text, which is empty
        // for a command that succeeded without rows. The string is copied before PQclear, since
        // both libpq pointers point into the result. An error thus shows up as an unexpected value
        // where the caller compares.
        PGresult* res = PQexec(side_, sql.c_str());
        std::string out = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : PQresultErrorMessage(res);
        PQclear(res);
        return out;
    }

    // If sideQuery comes back with an error text, stoll throws and the test fails there instead of
    // comparing a made-up number.
    int64_t count(const std::string& table) {
        return std::stoll(sideQuery("SELECT count(*) FROM " + table));
    }

    asio::io_context io_;  // declared first: the database goes before its reactor
    std::unique_ptr<db::Database> database_;
    // Stays null when SetUp skips, which is why TearDown tests it.
    PGconn* side_ = nullptr;
    std::vector<std::string> tables_;
};

TEST_F(DatabaseTest, BoundParametersReadBackThroughTypedReaders) {
    std::string t =
        makeTable("s text, d double precision, i bigint, ts timestamptz, j jsonb, v varchar(10)");
    // The three members are seconds since 1970 in UTC, nanoseconds, and the offset from UTC in
    // seconds.
    base::Instant when{1767362645, 123456000, 0};
    std::string insert =
        "INSERT INTO " + t + " (s, d, i, ts, j, v) VALUES ($1, $2, $3, $4, $5, $6)";
    // No parameter is cast in the SQL, so the server takes the types from the columns. The
    // smallest int64 is a value whose positive counterpart does not fit the type, and the JSON
    // text is spaced the way jsonb prints it, so it can be compared as it is.
    Result ins = run(database_->exec(
        insert, {Param::text("it's \"quoted\" ünïcode"), Param::float64(0.1),
                 Param::int64(std::numeric_limits<int64_t>::min()), Param::timestamptz(when),
                 Param::jsonText(R"({"k": [1, 2]})"), Param::null()}));
    ASSERT_TRUE(ins.ok()) << ins.error();
    EXPECT_EQ(ins.affectedRows(), 1);
    // This row has the values easily taken for NULL: an empty text, the number 0 and the zero
    // instant. Its i of 0 sorts after the smallest int64, so it is row 1 in the query below.
    Result zero = run(database_->exec(
        insert, {Param::text(""), Param::float64(-1e300), Param::int64(0),
                 Param::timestamptz(base::Instant::zero()), Param::null(), Param::text("x")}));
    ASSERT_TRUE(zero.ok()) << zero.error();

    Result r = run(
        database_->query("SELECT s, d, i, ts, j, v, i > 0, v IS NULL FROM " + t + " ORDER BY i"));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.rows(), 2);
    std::string s, j;
    double d = 0;
    int64_t i = 0;
    base::Instant ts;
    std::optional<std::string> v;
    // Both flags start as the opposite of what is expected, so a reader that left them alone would
    // be noticed.
    bool positive = true, vIsNull = false;
    // row() reads the columns from left to right into its targets and reports whether they could
    // all be read. The optional takes the NULL in v, which a plain string would refuse.
    ASSERT_TRUE(r.row(0, s, d, i, ts, j, v, positive, vIsNull));
    EXPECT_EQ(s, "it's \"quoted\" ünïcode");
    EXPECT_EQ(d, 0.1);
    EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
    // Equality compares the instant and not the offset, so the time zone of the session does not
    // matter here.
    EXPECT_EQ(ts, when);
    EXPECT_EQ(j, R"({"k": [1, 2]})");
    EXPECT_FALSE(v);
    EXPECT_FALSE(positive);
    EXPECT_TRUE(vIsNull);
    // NULL: the plain reader refuses it (the caller skips the row), the nullable one is empty.
    EXPECT_TRUE(r.isNull(0, 5));
    std::string plain;
    EXPECT_FALSE(r.get(0, 5, plain));

    std::optional<base::Instant> zeroTs;
    // Only the first four of the eight columns are read. The fifth is NULL in this row and would
    // make the plain string j fail the whole call.
    ASSERT_TRUE(r.row(1, s, d, i, zeroTs));
    EXPECT_EQ(d, -1e300);
    ASSERT_TRUE(zeroTs);
    EXPECT_TRUE(zeroTs->isZero());
    EXPECT_FALSE(r.get(1, 4, j));  // jsonb NULL

    // Readers refuse texts of another type instead of guessing.
    Result mixed = run(database_->query("SELECT 'abc', '1.5', 'yes', NULL::timestamptz"));
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    double notDouble = 0;
    int64_t notInt = 0;
    bool notBool = false;
    // Starts with a value in it, so the check below shows that reading NULL empties the optional.
    std::optional<base::Instant> nullTs = base::Instant{};
    EXPECT_FALSE(mixed.get(0, 0, notDouble));
    EXPECT_FALSE(mixed.get(0, 1, notInt));
    EXPECT_FALSE(mixed.get(0, 2, notBool));
    EXPECT_FALSE(mixed.get(0, 0, ts));
    EXPECT_TRUE(mixed.get(0, 3, nullTs));
    EXPECT_FALSE(nullTs);
}

// The values travel as bound parameters and come back through the typed readers, so a lost digit
// on either way would show. The list takes in fractions with no exact binary form, the smallest
// and largest positive double, a number above 2^53, and the values that have no ordinary decimal
// form.
TEST_F(DatabaseTest, DoublesAndIntegersSurviveTheRoundTripExactly) {
    const double doubles[] = {0.1,
                              1.0 / 3,
                              -0.0,
                              5e-324,
                              1.7976931348623157e308,
                              123456789012345680.0,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::nan("")};
    std::vector<Statement> statements;
    for (double d : doubles) statements.push_back({"SELECT $1::float8", {Param::float64(d)}});
    for (int64_t i : {std::numeric_limits<int64_t>::max(), int64_t{-1}})
        statements.push_back({"SELECT $1::int8", {Param::int64(i)}});
    // The results come in the order of the statements, so index k below is doubles[k] and the two
    // integers follow right after the last double.
    auto results = run(database_->pipeline(statements));
    ASSERT_EQ(results.size(), statements.size());
    for (size_t k = 0; k < std::size(doubles); ++k) {
        double back = 0;
        ASSERT_TRUE(results[k].get(0, 0, back)) << results[k].text(0, 0);
        // NaN is unequal to itself, so it needs a check of its own. For the others the sign bit is
        // compared as well, because -0.0 == 0.0 would let a lost sign pass.
        if (std::isnan(doubles[k])) {
            EXPECT_TRUE(std::isnan(back));
        } else {
            EXPECT_EQ(back, doubles[k]) << results[k].text(0, 0);
            EXPECT_EQ(std::signbit(back), std::signbit(doubles[k]));
        }
    }
    int64_t max = 0, minusOne = 0;
    EXPECT_TRUE(results[std::size(doubles)].get(0, 0, max));
    EXPECT_TRUE(results[std::size(doubles) + 1].get(0, 0, minusOne));
    EXPECT_EQ(max, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(minusOne, -1);
}

TEST_F(DatabaseTest, TimestampsCarryTheSessionZoneOffset) {
    // libpq sends PGTZ as the session's time zone when it connects.
    ::setenv("PGTZ", "Asia/Kolkata", 1);
    asio::io_context io;
    // create() does not fail on a server it cannot reach, so it cannot be taken to have connected
    // already. PGTZ therefore stays set until the first query has returned, and is removed before
    // the assertions, which could leave the test early.
    auto kolkata = openDatabase(io, testUrl(), 1);
    Result r =
        runOn(io, kolkata->query("SELECT $1::timestamptz, '1800-01-01 00:00:00+00'::timestamptz",
                                 {Param::timestamptz(base::Instant{1767362645, 5000, 3600})}));
    ::unsetenv("PGTZ");
    ASSERT_TRUE(r.ok()) << r.error();
    base::Instant now, old;
    ASSERT_TRUE(r.row(0, now, old)) << r.text(0, 0) << " " << r.text(0, 1);
    // The instant went out with an offset of 3600 and is equal to one with offset 0: timestamptz
    // stores no zone. What comes back as offset is the session's own, 5.5 hours or 19800 seconds.
    EXPECT_EQ(now, (base::Instant{1767362645, 5000, 0}));
    EXPECT_EQ(now.offsetSeconds, 19800);
    EXPECT_EQ(old.unixSeconds, -5364662400);
    EXPECT_EQ(old.offsetSeconds, 21208);  // local mean time, +05:53:28
    // An instant read with such an offset is written back unchanged.
    Result back = runOn(io, kolkata->query("SELECT $1::timestamptz = '1800-01-01 00:00:00+00'",
                                           {Param::timestamptz(old)}));
    EXPECT_EQ(back.text(0, 0), "t") << back.error();

    // West of UTC the zero instant is printed in 1 BC and still reads back as itself.
    ::setenv("PGTZ", "America/New_York", 1);
    auto newYork = openDatabase(io, testUrl(), 1);
    Result zero = runOn(
        io, newYork->query("SELECT $1::timestamptz", {Param::timestamptz(base::Instant::zero())}));
    ::unsetenv("PGTZ");
    // Begins at 1970, which is not the zero instant, so isZero() below can only come from what was
    // read.
    base::Instant zeroBack{0, 0, 0};
    ASSERT_TRUE(zero.get(0, 0, zeroBack)) << zero.text(0, 0) << zero.error();
    EXPECT_TRUE(zeroBack.isZero()) << zero.text(0, 0);
}

// Checks both halves of sending an instant: the text Param::timestamptz makes of it, and the value
// the server understands from that text. The second is read back as a number of microseconds, so
// the reader for timestamps, whose range is narrower than the server's, takes no part.
TEST_F(DatabaseTest, InstantsOfEveryStoredYearAreSentInTextsTheServerReads) {
    constexpr int64_t kZero = base::kZeroInstantUnixSeconds;
    constexpr int64_t kDay = 86400;
    struct Case {
        base::Instant instant;
        const char* text;  // empty: only the round trip is checked
    };
    // Texts are in UTC whatever the offset: the case with offset 3600 ends in 14:04:05.123456Z.
    // Years before year 1 are counted as BC without a year 0. As 1 BC has 366 days, kZero minus
    // 366 days is January 1 of 1 BC, and 59 days on is February 29; kZero minus 368 days is
    // December 30 of 2 BC.
    const Case cases[] = {
        {{-210866803200, 0, 0}, "4714-11-24T00:00:00Z BC"},  // the earliest the server stores
        {{-210866803200, 999999000, 0}, "4714-11-24T00:00:00.999999Z BC"},
        {{kZero - 368 * kDay, 0, 0}, "0002-12-30T00:00:00Z BC"},
        {{kZero - 366 * kDay + 59 * kDay, 0, 0}, "0001-02-29T00:00:00Z BC"},  // 1 BC is a leap year
        {{kZero - 1, 0, 0}, "0001-12-31T23:59:59Z BC"},
        {{kZero - 1, 999999000, 0}, "0001-12-31T23:59:59.999999Z BC"},
        {{kZero, 0, 0}, "0001-01-01T00:00:00Z"},
        {{-12219292801, 0, 0}, ""},  // the day before the Gregorian reform
        {{1767362645, 123456000, 3600}, "2026-01-02T14:04:05.123456Z"},
        {{253402300800, 0, 0}, "10000-01-01T00:00:00Z"},
        {{9224318015999, 999999000, 0}, "294276-12-31T23:59:59.999999Z"},  // the latest
    };
    for (const Case& c : cases) {
        const Param p = Param::timestamptz(c.instant);
        if (*c.text) {
            EXPECT_EQ(p.value.text(), c.text);
        }
        // The microseconds since 2000 (the server's own count) it reads from the text.
        Result r = run(database_->query(
            "SELECT (extract(epoch FROM $1::timestamptz - '2000-01-01T00:00:00Z') * "
            "1000000)::bigint",
            {p}));
        ASSERT_TRUE(r.ok()) << r.error() << " " << *p.value.text();
        int64_t micros = 0;
        ASSERT_TRUE(r.get(0, 0, micros));
        // 946684800 is 2000-01-01 in seconds since 1970. For 1767362645 s and 123456000 ns this is
        // 820677845 * 1000000 + 123456 = 820677845123456.
        EXPECT_EQ(micros, (c.instant.unixSeconds - 946684800) * 1000000 + c.instant.nanos / 1000)
            << *p.value.text();
    }
    // One step past either end is refused, as the server refuses any instant it cannot store.
    for (const base::Instant& beyond :
         {base::Instant{-210866803201, 0, 0}, base::Instant{9224318016000, 0, 0}}) {
        // 22008 is the server's datetime overflow, so the value was sent and judged there, not
        // stopped on the client's side.
        Result r = run(database_->query("SELECT $1::timestamptz", {Param::timestamptz(beyond)}));
        EXPECT_EQ(r.sqlstate(), "22008") << r.error();
    }
}

TEST_F(DatabaseTest, RefusedStatementsCarryTheServerErrorAndSqlstate) {
    // Takes a name without creating the table, since the first insert has to meet a missing one.
    std::string t = table();
    std::string insert = "INSERT INTO " + t + " (v) VALUES ($1)";
    // The table does not exist yet: the statement cannot be prepared, and is prepared again
    // once it does.
    Result missing = run(database_->exec(insert, {Param::text("a")}));
    EXPECT_EQ(missing.errorKind(), ErrorKind::kRefused);
    // 42P01 is an undefined table. The same text is sent again after the CREATE, and must succeed,
    // so a failed preparation may not be remembered as if it had worked or as a lasting failure.
    EXPECT_EQ(missing.sqlstate(), "42P01");
    ASSERT_TRUE(run(database_->batch("CREATE TABLE " + t + " (v varchar(5))")).ok());
    Result inserted = run(database_->exec(insert, {Param::text("a")}));
    EXPECT_TRUE(inserted.ok()) << inserted.error();

    Result tooLong = run(database_->exec(insert, {Param::text("abcdef")}));
    EXPECT_EQ(tooLong.errorKind(), ErrorKind::kRefused);
    // The whole text is fixed here: severity, message and SQLSTATE on one line. The comparison
    // relies on a server that writes its messages in English.
    EXPECT_EQ(tooLong.error(),
              "ERROR: value too long for type character varying(5) (SQLSTATE 22001)");
    EXPECT_EQ(tooLong.sqlstate(), "22001");

    // Parameter types come from the statement: a text that is no UUID is refused by the server.
    Result notUuid =
        run(database_->query("SELECT $1::uuid = gen_random_uuid()", {Param::text("nope")}));
    EXPECT_EQ(notUuid.sqlstate(), "22P02");
    Result syntax = run(database_->query("SELEC 1"));
    EXPECT_EQ(syntax.sqlstate(), "42601");
    // The connection is still fine after all that.
    Result after = run(database_->query("SELECT count(*) FROM " + t));
    EXPECT_EQ(after.text(0, 0), "1") << after.error();
}

TEST_F(DatabaseTest, PipelineCommitsEveryStatementOnItsOwn) {
    std::string t = makeTable("v varchar(5)");
    std::string insert = "INSERT INTO " + t + " (v) VALUES ($1)";
    // Refusals of two kinds sit between good inserts: one when a value is stored (22001), one when
    // the text is parsed (42601). In a shared transaction either would undo "a" and block "c", so
    // the final count of 2 shows the statements commit apart.
    std::vector<Statement> statements = {
        {insert, {Param::text("a")}},
        {insert, {Param::text("toolong")}},
        {"SELEC 1", {}},
        {insert, {Param::text("c")}},
        {"SELEC 1", {}},  // sent under the name whose preparation failed
    };
    auto results = run(database_->pipeline(statements));
    ASSERT_EQ(results.size(), 5u);
    EXPECT_TRUE(results[0].ok()) << results[0].error();
    EXPECT_EQ(results[1].sqlstate(), "22001");
    EXPECT_EQ(results[2].sqlstate(), "42601");
    EXPECT_TRUE(results[3].ok()) << results[3].error();
    // The repeated statement must report its own syntax error again, and not that a prepared
    // statement of that name is missing.
    EXPECT_EQ(results[4].sqlstate(), "42601") << results[4].error();
    EXPECT_EQ(count(t), 2);
}

// Rows handed over one at a time: all of them in order, none left in the result, a failure
// after some rows still reported, and the connection fine afterwards for both kinds of call.
TEST_F(DatabaseTest, QueryRowsHandsOverEveryRowInOrder) {
    const std::string series = "SELECT i, 'row ' || i FROM generate_series(1, $1::int) AS i";
    for (int round = 0; round < 2; ++round) {  // prepared the first time, reused the second
        int64_t rows = 0;
        bool inOrder = true;
        // The callback gets a Result holding one row. Row reading comes before the comparison of i
        // in the && chain, since i has no value until then; the first row has i = 1 while rows is
        // still 0, hence rows + 1. The captures by reference are fine because run() returns only
        // when the query is over.
        Result r = run(database_->queryRows(series, {Param::int64(50000)}, [&](const Result& row) {
            int64_t i = 0;
            std::string text;
            inOrder = inOrder && row.rows() == 1 && row.row(0, i, text) && i == rows + 1 &&
                      text == "row " + std::to_string(i);
            ++rows;
        }));
        ASSERT_TRUE(r.ok()) << r.error();
        // The rows went to the callback, so the final result carries the outcome alone.
        EXPECT_EQ(r.rows(), 0);
        EXPECT_EQ(rows, 50000);
        EXPECT_TRUE(inOrder);
    }
    int64_t before = 0;
    Result failed =
        run(database_->queryRows("SELECT 1 / (5000 - i) FROM generate_series(1, 10000) AS i", {},
                                 [&](const Result&) { ++before; }));
    EXPECT_EQ(failed.sqlstate(), "22012") << failed.error();
    EXPECT_LT(before, 5000);
    Result after = run(database_->query("SELECT 2"));
    EXPECT_EQ(after.text(0, 0), "2") << after.error();
    int64_t again = 0;
    EXPECT_TRUE(run(database_->queryRows("SELECT 1", {}, [&](const Result&) { ++again; })).ok());
    EXPECT_EQ(again, 1);
}

TEST_F(DatabaseTest, TransactionIsAllOrNothing) {
    // A deferred unique constraint is checked at COMMIT and not at the INSERT, which lets the
    // second part of this test have statements that succeed and a commit that fails.
    std::string t = makeTable("v varchar(5) UNIQUE DEFERRABLE INITIALLY DEFERRED");
    std::string insert = "INSERT INTO " + t + " (v) VALUES ($1)";
    auto results = run(database_->transaction({{insert, {Param::text("a")}},
                                               {insert, {Param::text("toolong")}},
                                               {insert, {Param::text("c")}}}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].sqlstate(), "22001");
    // The first insert had worked and the third had nothing wrong with it, yet neither is stored.
    // They are reported as refused, with a text of their own, so that a caller looking at one
    // result alone does not take it for done.
    for (int i : {0, 2}) {
        EXPECT_EQ(results[i].errorKind(), ErrorKind::kRefused);
        EXPECT_NE(results[i].error().find("not applied"), std::string::npos) << results[i].error();
    }
    EXPECT_EQ(count(t), 0);

    // The commit itself fails (a deferred unique check): nothing is stored, nothing is ok.
    results =
        run(database_->transaction({{insert, {Param::text("a")}}, {insert, {Param::text("a")}}}));
    ASSERT_EQ(results.size(), 2u);
    // Both inserts ran without error, and the duplicate came up only at the commit. Its 23505 is
    // given to every statement, as none of them was kept.
    for (const Result& r : results) EXPECT_EQ(r.sqlstate(), "23505") << r.error();
    EXPECT_EQ(count(t), 0);

    results =
        run(database_->transaction({{insert, {Param::text("a")}}, {insert, {Param::text("b")}}}));
    for (const Result& r : results) EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(count(t), 2);
}

// If the client wrote everything before reading anything, the server would fill the socket with
// replies, stop reading, and both sides would wait for each other. The call has to read while it
// still writes. The two fillers alone make 2 * 300 * 10000 bytes, about 6 MB.
TEST_F(DatabaseTest, LargeWritesDoNotDeadlock) {
    std::string t = makeTable(
        "a bigint, b text, c double precision, d timestamptz, e text, f bigint, g varchar(5)");
    std::string insert = "INSERT INTO " + t + " VALUES ($1, $2, $3, $4, $5, $6, $7)";
    // Several megabytes each way: far more than both socket buffers hold.
    const std::string filler(300, 'x');
    // Builds 10000 inserts. The row at index `bad` gets a seven-character text for the varchar(5)
    // column and is refused; -1 matches no index, so all rows are good.
    auto rows = [&](int bad) {
        std::vector<Statement> out;
        for (int i = 0; i < 10000; ++i)
            out.push_back(
                {insert,
                 {Param::int64(i), Param::text(filler), Param::float64(i * 0.5),
                  Param::timestamptz(base::Instant{1767362645 + i, 0, 0}), Param::text(filler),
                  Param::int64(-i), Param::text(i == bad ? "toolong" : "ok")}});
        return out;
    };
    auto results = run(database_->transaction(rows(-1)));
    ASSERT_EQ(results.size(), 10000u);
    // ASSERT stops at the first failure, where EXPECT could print ten thousand of them.
    for (const Result& r : results) ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(count(t), 10000);

    // One commit each, one row refused.
    results = run(database_->pipeline(rows(4321)));
    ASSERT_EQ(results.size(), 10000u);
    EXPECT_EQ(results[4321].sqlstate(), "22001");
    for (int i = 0; i < 10000; ++i)
        if (i != 4321) {
            ASSERT_TRUE(results[i].ok()) << i << results[i].error();
        }
    // 10000 rows from the transaction and 9999 from the pipeline.
    EXPECT_EQ(count(t), 19999);
}

TEST_F(DatabaseTest, BatchRunsAMultiStatementTextAsOneTransaction) {
    std::string t = table();
    Result created = run(database_->batch("CREATE TABLE " + t + " (n int); INSERT INTO " + t +
                                          " VALUES (1); INSERT INTO " + t + " VALUES (2);"));
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(count(t), 2);

    // The second insert fails on 'x' for an int column. The 3 before it is rolled back and the 4
    // after it does not run, so the count stays at 2.
    Result failed = run(database_->batch("INSERT INTO " + t + " VALUES (3); INSERT INTO " + t +
                                         " VALUES ('x'); INSERT INTO " + t + " VALUES (4)"));
    EXPECT_EQ(failed.errorKind(), ErrorKind::kRefused);
    EXPECT_EQ(failed.sqlstate(), "22P02") << failed.error();
    EXPECT_EQ(count(t), 2);
    // Notices (IF NOT EXISTS on an existing table) are no errors.
    EXPECT_TRUE(run(database_->batch("CREATE TABLE IF NOT EXISTS " + t + " (n int)")).ok());

    // Pipelined statements still work on the connections that ran batches.
    std::string countRows = "SELECT count(*) FROM " + t;
    auto results = run(database_->pipeline({{countRows, {}}, {countRows, {}}}));
    for (const Result& r : results) EXPECT_EQ(r.text(0, 0), "2") << r.error();
}

TEST_F(DatabaseTest, ReconnectsAfterTheBackendIsKilled) {
    asio::io_context io;
    // With a single connection the backend pid tells whether a call ran on the old connection or
    // on a new one.
    auto single = openDatabase(io, testUrl(), 1);
    auto backendPid = [&] {
        Result r = runOn(io, single->query("SELECT pg_backend_pid()"));
        EXPECT_TRUE(r.ok()) << r.error();
        return std::string(r.text(0, 0));
    };
    std::string first = backendPid();
    // Killed while idle: the next statement already runs on a new connection.
    EXPECT_EQ(sideQuery("SELECT pg_terminate_backend(" + first + ", 5000)"), "t");
    std::string second = backendPid();
    EXPECT_NE(second, first);

    // Killed during a statement: that statement is unreachable, the next one works.
    asio::steady_timer timer(io);
    // Only queued here: it starts when runOn drives io for the sleep below, and so strikes about
    // 200 ms into a statement of five seconds.
    asio::co_spawn(io, terminateLater(&timer, side_, second), asio::detached);
    Result slept = runOn(io, single->query("SELECT pg_sleep(5)"));
    EXPECT_TRUE(slept.unreachable()) << slept.error();
    // The server still sends 57P01 before it closes the connection. Although there is an SQLSTATE,
    // the result counts as unreachable and not as refused: the session was ended, the statement
    // itself was not turned down.
    EXPECT_EQ(slept.sqlstate(), "57P01") << slept.error();
    EXPECT_NE(backendPid(), second);
}

// A pool of one connection whose calls end after `timeout`.
std::unique_ptr<db::Database> openWithTimeout(asio::io_context& io, const std::string& url,
                                              std::chrono::milliseconds timeout) {
    std::string error;
    auto database = db::Database::create(url, db::PoolOptions{1, timeout}, error);
    // As in openDatabase, a failure is only recorded and the caller gets null.
    EXPECT_TRUE(database) << error;
    if (database) database->attach(io);
    return database;
}

TEST_F(DatabaseTest, AStatementPastTheDeadlineIsCancelledAndTheNextOneRuns) {
    using namespace std::chrono_literals;
    asio::io_context io;
    auto database = openWithTimeout(io, testUrl(), 200ms);
    Result first = runOn(io, database->query("SELECT pg_backend_pid()"));
    ASSERT_TRUE(first.ok()) << first.error();
    const std::string pid(first.text(0, 0));

    const auto start = std::chrono::steady_clock::now();
    Result slow = runOn(io, database->query("SELECT pg_sleep(5)"));
    // The bound is loose on purpose of timing: it leaves room above the 200 ms deadline for a slow
    // machine and still lies below the five seconds of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // well before the sleep ends
    EXPECT_EQ(slow.errorKind(), ErrorKind::kTimedOut) << slow.error();
    // A timeout has a kind of its own but is also unreachable(), so code that only asks whether
    // the server could be reached covers both.
    EXPECT_TRUE(slow.unreachable());

    // The next call runs, on a new connection.
    Result next = runOn(io, database->query("SELECT pg_backend_pid()"));
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_NE(next.text(0, 0), pid);
    // The old backend stopped sleeping (cancelled, then gone with its connection).
    std::string sleeping;
    // The cancellation reaches the backend on its own time, so the state is polled, up to 40 times
    // 50 ms or two seconds. Matching the query text and the active state keeps a backend that is
    // merely idle from counting.
    for (int i = 0; i < 40; ++i) {
        sleeping = sideQuery("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                             " AND query = 'SELECT pg_sleep(5)' AND state = 'active'");
        if (sleeping == "0") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(sleeping, "0");
}

TEST_F(DatabaseTest, ACopyPastTheDeadlineStoresNothingAndIsNotRetriedRowByRow) {
    using namespace std::chrono_literals;
    const std::string t = makeTable("v text");
    asio::io_context io;
    auto database = openWithTimeout(io, testUrl(), 300ms);
    sideQuery("BEGIN");
    // The side connection holds the strongest table lock, so any COPY or INSERT waits for it until
    // the 300 ms deadline. LOCK TABLE needs the BEGIN before it, and the lock lasts until the
    // COMMIT below.
    sideQuery("LOCK TABLE " + t + " IN ACCESS EXCLUSIVE MODE");
    const std::string insert = "INSERT INTO " + t + " (v) VALUES ($1)";
    std::vector<Statement> rows(3, Statement{insert, {Param::text("x")}});
    for (db::CopyFormat format : {db::CopyFormat::kText, db::CopyFormat::kBinary}) {
        auto copied =
            runOn(io, database->copyRows({"COPY " + t + " (v) FROM STDIN", rows, format}));
        ASSERT_EQ(copied.size(), 3u);
        // A refused COPY is followed by its rows one by one, but one that timed out must not be:
        // the rows could be stored twice if the COPY went through after all, and each would wait
        // for the lock again.
        for (const Result& r : copied) EXPECT_TRUE(r.timedOut()) << r.error();
    }
    auto written = runOn(io, database->transaction(rows));
    for (const Result& r : written) EXPECT_TRUE(r.timedOut()) << r.error();
    // The cancel request travels on its own connection: once it has landed nobody waits for
    // the lock. (Released before that, the inserts the server already holds would run: what
    // a call that timed out did is unknown, as with a connection that broke.)
    std::string waiting;
    // Starts with an empty string, so the first query runs at once and the 50 ms pause comes only
    // before repeats. A lock request that is not granted is a backend still waiting for this
    // table.
    for (int i = 0; i < 40 && waiting != "0"; ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        waiting = sideQuery("SELECT count(*) FROM pg_locks WHERE relation = '" + t +
                            "'::regclass AND NOT granted");
    }
    EXPECT_EQ(waiting, "0");
    sideQuery("COMMIT");
    std::this_thread::sleep_for(300ms);  // time for anything left behind to go through
    EXPECT_EQ(count(t), 0);
    // With the lock gone the same rows go in through the same pool, which shows that the earlier
    // timeouts did not leave it unusable.
    auto again = runOn(io, database->copyRows({"COPY " + t + " (v) FROM STDIN", rows}));
    for (const Result& r : again) EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(count(t), 3);
}

TEST(DatabaseTimeout, AServerThatNeverAnswersTheConnectionTimesOut) {
    using namespace std::chrono_literals;
    // A listening socket nobody accepts from: the kernel completes the handshake, and the
    // startup message is never answered.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one; getsockname below reads back
    // which, in network byte order, for the URL.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // getsockname reads this as the size of the buffer and overwrites it with the length of the
    // address.
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "postgres://kelvra@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                            "/kelvra?sslmode=disable";

    asio::io_context io;
    auto database = openWithTimeout(io, url, 200ms);
    const auto start = std::chrono::steady_clock::now();
    Result ping = runOn(io, database->ping());
    // The deadline covers the connection attempt too, not just a statement on an established
    // connection. Without that, this ping would wait for a reply that does not come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(ping.errorKind(), ErrorKind::kTimedOut) << ping.error();
    ::close(listener);
}

TEST_F(DatabaseTest, CallersQueueInOrderForAPoolOfTwo) {
    // Not attached: the first call attaches its reactor.
    std::string error;
    auto two = db::Database::create(testUrl(), db::PoolOptions{2}, error);
    ASSERT_TRUE(two) << error;
    std::vector<int> finished;
    std::set<std::string> pids;
    auto start = std::chrono::steady_clock::now();
    // The six tasks are only queued here and begin in this order once io_ runs, which is the order
    // they ask the pool for a connection.
    for (int i = 0; i < 6; ++i)
        asio::co_spawn(io_, sleepAndRecord(two.get(), i, &finished, &pids), asio::detached);
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // this call.
    io_.restart();
    io_.run();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(pids.size(), 2u);
    // Six sleeps of 0.3 s on two connections take three rounds, so at least 900 ms. Less would
    // mean that more than two ran at a time.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    ASSERT_EQ(finished.size(), 6u);
    // The two calls of a round may end in either order, so they are compared as a set. In round 1,
    // finished[2] and finished[3] have to be callers 2 and 3; a later caller overtaking them would
    // break that.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ((std::set<int>{finished[2 * round], finished[2 * round + 1]}),
                  (std::set<int>{2 * round, 2 * round + 1}));

    // Calls from an executor that is no reactor fail instead of running on a foreign thread.
    asio::thread_pool workers(1);
    // use_future lets this thread wait for a coroutine that runs on the pool's worker. The failure
    // comes as a result and not as an exception, so get() returns normally.
    auto fromPool = asio::co_spawn(workers, two->ping(), asio::use_future);
    EXPECT_TRUE(fromPool.get().unreachable());

    two->close();
    // After close() a call on a reactor that was served before ends as unreachable instead of
    // connecting again.
    EXPECT_TRUE(runOn(io_, two->ping()).unreachable());
}

TEST_F(DatabaseTest, EveryReactorUsesConnectionsOfItsOwn) {
    // One connection per reactor: each thread sees one backend, and never the other's.
    asio::io_context first, second;
    // Replaces the database from SetUp, which was attached to io_. The new one serves two
    // reactors, and the size of 1 applies to each of them.
    database_ = openDatabase(first, testUrl(), 1);
    database_->attach(second);
    std::vector<int> doneFirst, doneSecond;
    std::set<std::string> pidsFirst, pidsSecond;
    // The tasks are queued before either thread runs. Each reactor gets its own vector and set,
    // because the tasks write to them without a lock and the two reactors run on different
    // threads.
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(first, sleepAndRecord(database_.get(), i, &doneFirst, &pidsFirst),
                       asio::detached);
        asio::co_spawn(second, sleepAndRecord(database_.get(), i, &doneSecond, &pidsSecond),
                       asio::detached);
    }
    std::thread other([&] { second.run(); });
    first.run();
    // The join comes before the checks: until then the other thread may still write doneSecond and
    // pidsSecond.
    other.join();
    EXPECT_EQ(pidsFirst.size(), 1u);
    EXPECT_EQ(pidsSecond.size(), 1u);
    EXPECT_NE(pidsFirst, pidsSecond);
    EXPECT_EQ(doneFirst.size() + doneSecond.size(), 6u);
    // database_ is a member and would outlive the two local io_contexts. An ASSERT placed between
    // their declaration and this line could return early and skip the reset, so the checks here
    // are EXPECTs.
    database_.reset();  // before its reactors go
}

}  // namespace

namespace {

TEST_F(DatabaseTest, TextWithNulByteIsRefusedNotCutShort) {
    std::string t = makeTable("v text");
    std::string insert = "INSERT INTO " + t + " (v) VALUES ($1)";
    // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
    // end after "a". The neighbours show that the refusal stays with its own statement.
    auto results = run(database_->pipeline({{insert, {Param::text("before")}},
                                            {insert, {Param::text(std::string("a\0b", 3))}},
                                            {insert, {Param::text("after")}}}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].ok() && results[2].ok());
    EXPECT_EQ(results[1].errorKind(), ErrorKind::kRefused) << results[1].error();
    EXPECT_EQ(count(t), 2);
    // A parameter cut at the NUL would have been stored as "a", which the count alone could not
    // tell from a proper row.
    EXPECT_EQ(sideQuery("SELECT count(*) FROM " + t + " WHERE v = 'a'"), "0");
}

TEST_F(DatabaseTest, StatementsBeyondTheCacheBoundStillRun) {
    // Texts that differ per request (a limit printed into the text) must not grow the cache
    // without bound, and must keep working once it is full.
    for (int i = 0; i < 300; ++i) {
        // The number is part of the SQL and not a parameter, so each round sends a text that has
        // not been seen before.
        Result r =
            run(database_->query("SELECT " + std::to_string(i) + " + $1::int", {Param::int64(1)}));
        ASSERT_TRUE(r.ok()) << r.error();
        int64_t v = 0;
        ASSERT_TRUE(r.get(0, 0, v));
        EXPECT_EQ(v, i + 1);
    }
}

TEST_F(DatabaseTest, StatementsPlannedWithTheirValuesAreNotPrepared) {
    // pg_prepared_statements shows the statements prepared on the session asking, so the
    // check goes in the same pipeline, on the same connection.
    constexpr std::string_view kText = "SELECT $1::int + 1";
    // The order matters: the round with false prepares kText on its connection, and if it came
    // first, the other round could find that statement still there.
    for (bool planWithValues : {true, false}) {
        std::vector<Statement> statements;
        statements.push_back({kText, {Param::int64(1)}, planWithValues});
        // The view lists statements by their text, so only an exact match of kText is counted and
        // this query does not count itself.
        statements.push_back({"SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                              {Param::text(kText)}});
        std::vector<Result> results = run(database_->pipeline(std::move(statements)));
        ASSERT_EQ(results.size(), 2u);
        int64_t sum = 0;
        // Neither expected count is -1, so a value that was not read cannot pass for a result.
        int64_t prepared = -1;
        ASSERT_TRUE(results[0].get(0, 0, sum)) << results[0].error();
        ASSERT_TRUE(results[1].get(0, 0, prepared)) << results[1].error();
        EXPECT_EQ(sum, 2);
        EXPECT_EQ(prepared, planWithValues ? 0 : 1) << planWithValues;
    }
}

}  // namespace

namespace {

// The COPY tests below run once per format, with a new table each time, and must come to the same
// outcome in both.
const db::CopyFormat kCopyFormats[] = {db::CopyFormat::kText, db::CopyFormat::kBinary};

// Label for SCOPED_TRACE, so a failure inside the loop tells which format it belongs to.
const char* formatName(db::CopyFormat format) {
    return format == db::CopyFormat::kBinary ? "binary COPY" : "text COPY";
}

TEST_F(DatabaseTest, CopyRowsStoresEveryValueExactlyInOneStatement) {
    for (db::CopyFormat format : kCopyFormats) {
        SCOPED_TRACE(formatName(format));
        std::string t = makeTable("s text, d double precision, ts timestamptz, j jsonb, n text");
        std::string insert = "INSERT INTO " + t + " (s, d, ts, j, n) VALUES ($1, $2, $3, $4, $5)";
        std::string copy = "COPY " + t + " (s, d, ts, j, n) FROM STDIN";
        // Texts that mean something to COPY's text format, each in a row of its own; the long
        // one goes in several pieces, cut without regard to escapes or characters.
        std::string longText;
        while (longText.size() < 40000) longText += "tab\tback\\slash ✓ ";
        // In COPY's text format \N alone is NULL, \. ends the data, and tabs and line feeds
        // separate columns and rows. Unless they are escaped, these values would become NULL, stop
        // the COPY or shift the columns.
        const std::vector<std::string> texts = {
            "tab\there", "line\nbreak", "cr\rlf\r\n", "back\\slash \\N \\t", "\\N",
            "\\.",       "\\",          "",           "ünïcode ✓",           "a\\\tb\\\n",
            "\n\\.\n",   " trailing\t", longText};
        const base::Instant when{1767362645, 123456000, 0};
        std::vector<Statement> rows;
        // The columns vary by index: odd rows get `when` and even ones the zero instant, and n is
        // NULL in rows 0, 3, 6, 9 and 12. The index also goes into the JSON as "i", which the read
        // back sorts by, since the texts themselves give no usable order.
        for (size_t i = 0; i < texts.size(); ++i)
            rows.push_back(
                {insert,
                 {Param::text(texts[i]), Param::float64(i * 0.1),
                  Param::timestamptz(i % 2 ? when : base::Instant::zero()),
                  Param::jsonText(R"({"k": "a\tb\\n\"q\"", "i": )" + std::to_string(i) + "}"),
                  i % 3 ? Param::text(texts[i]) : Param::null()}});

        asio::io_context io;
        auto single = openDatabase(io, testUrl(), 1);  // the read back runs on the same connection
        auto results = runOn(io, single->copyRows({copy, rows, format}));
        ASSERT_EQ(results.size(), rows.size());
        for (const Result& r : results) EXPECT_TRUE(r.ok()) << r.error();
        // One transaction for all rows: the row-by-row path would commit each apart.
        EXPECT_EQ(sideQuery("SELECT count(DISTINCT xmin::text) FROM " + t), "1");

        Result back = runOn(io, single->query("SELECT s, d, ts, j::text, n, j->>'k' FROM " + t +
                                              " ORDER BY (j->>'i')::int"));
        ASSERT_TRUE(back.ok()) << back.error();
        ASSERT_EQ(back.rows(), static_cast<int>(texts.size()));
        for (int i = 0; i < back.rows(); ++i) {
            std::string s, j, k;
            double d = -1;
            base::Instant ts;
            std::optional<std::string> n;
            ASSERT_TRUE(back.row(i, s, d, ts, j, n, k)) << i;
            EXPECT_EQ(s, texts[i]) << i;
            // Compared for exact equality: both sides are the same product i * 0.1, so any
            // difference comes from the trip through the database.
            EXPECT_EQ(d, i * 0.1) << i;
            EXPECT_EQ(ts, i % 2 ? when : base::Instant::zero()) << i;
            EXPECT_TRUE(ts.isZero() == (i % 2 == 0)) << i;
            EXPECT_EQ(k, "a\tb\\n\"q\"") << i;
            EXPECT_EQ(n, i % 3 ? std::optional<std::string>(texts[i]) : std::nullopt) << i;
        }
    }
}

TEST_F(DatabaseTest, CopyRowsRefusedStoresEveryAcceptedRowOneByOne) {
    for (db::CopyFormat format : kCopyFormats) {
        SCOPED_TRACE(formatName(format));
        std::string t = makeTable("n bigint, v varchar(5)");
        std::string insert = "INSERT INTO " + t + " (n, v) VALUES ($1, $2)";
        std::string copy = "COPY " + t + " (n, v) FROM STDIN";
        // Five rows, of which the one at index `bad` carries badValue; -1 makes them all good.
        auto rows = [&](int bad, const std::string& badValue) {
            std::vector<Statement> out;
            for (int i = 0; i < 5; ++i)
                out.push_back({insert, {Param::int64(i), Param::text(i == bad ? badValue : "ok")}});
            return out;
        };
        // One bad row makes the server refuse the whole COPY. The rows then go again as their own
        // insert statements, so the error lands on row 2 alone and the other four are stored.
        auto results = run(database_->copyRows({copy, rows(2, "toolong"), format}));
        ASSERT_EQ(results.size(), 5u);
        for (int i = 0; i < 5; ++i) {
            if (i == 2) {
                EXPECT_EQ(results[i].errorKind(), ErrorKind::kRefused);
                EXPECT_EQ(results[i].sqlstate(), "22001") << results[i].error();
            } else {
                EXPECT_TRUE(results[i].ok()) << i << results[i].error();
            }
        }
        EXPECT_EQ(sideQuery("SELECT string_agg(n::text, ',' ORDER BY n) FROM " + t), "0,1,3,4");

        // A NUL byte, which no text of the database can hold: the row is refused, not stored
        // cut short.
        results = run(database_->copyRows({copy, rows(0, std::string("a\0b", 3)), format}));
        ASSERT_EQ(results.size(), 5u);
        EXPECT_EQ(results[0].errorKind(), ErrorKind::kRefused) << results[0].error();
        for (int i = 1; i < 5; ++i) EXPECT_TRUE(results[i].ok()) << i << results[i].error();
        // Four rows from the first call and four from this one.
        EXPECT_EQ(count(t), 8);
        EXPECT_EQ(sideQuery("SELECT count(*) FROM " + t + " WHERE v = 'a'"), "0");

        // The COPY itself is refused (no such table): every row carries the insert's own error.
        std::string missing = table();
        std::string missingInsert = "INSERT INTO " + missing + " (n, v) VALUES ($1, $2)";
        // Both the COPY and the inserts name a table that does not exist. The 42P01 in the results
        // comes from trying each row's insert after the COPY was refused.
        results = run(database_->copyRows({"COPY " + missing + " (n, v) FROM STDIN",
                                           {{missingInsert, {Param::int64(1), Param::null()}},
                                            {missingInsert, {Param::int64(2), Param::null()}}},
                                           format}));
        ASSERT_EQ(results.size(), 2u);
        for (const Result& r : results) EXPECT_EQ(r.sqlstate(), "42P01") << r.error();

        // The connection is fine after all that.
        EXPECT_TRUE(run(database_->copyRows({copy, rows(-1, ""), format})).front().ok());
        // The 8 rows from before plus all 5 of this call.
        EXPECT_EQ(count(t), 13);
    }
}

TEST_F(DatabaseTest, CopyRowsStreamsLargeBatches) {
    for (db::CopyFormat format : kCopyFormats) {
        SCOPED_TRACE(formatName(format));
        std::string t =
            makeTable("a bigint, b text, c double precision, d timestamptz, g varchar(5)");
        std::string insert = "INSERT INTO " + t + " VALUES ($1, $2, $3, $4, $5)";
        std::string copy = "COPY " + t + " FROM STDIN";
        // Several megabytes: many chunks, more than the socket buffers hold.
        const std::string filler(600, 'x');
        // As in the test of large writes, `bad` picks the row that does not fit the varchar(5)
        // column. The row number is appended to the filler, so each b is different and can be
        // checked against a.
        auto rows = [&](int bad) {
            std::vector<Statement> out;
            for (int i = 0; i < 10000; ++i)
                out.push_back({insert,
                               {Param::int64(i), Param::text(filler + "\t" + std::to_string(i)),
                                Param::float64(i * 0.5),
                                Param::timestamptz(base::Instant{1767362645 + i, 0, 0}),
                                Param::text(i == bad ? "toolong" : "ok")}});
            return out;
        };
        auto results = run(database_->copyRows({copy, rows(-1), format}));
        ASSERT_EQ(results.size(), 10000u);
        for (const Result& r : results) ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(count(t), 10000);
        // The server checks every row against its own a, so the 6 MB need not be read back. The
        // SQL receives E'\t', a tab, and a * 0.5 is exact in a double, so comparing with = is
        // sound.
        EXPECT_EQ(sideQuery("SELECT count(*) FROM " + t +
                            " WHERE b = repeat('x', 600) || E'\\t' || a"
                            " AND c = a * 0.5 AND d = to_timestamp(1767362645 + a)"),
                  "10000");

        // Refused early in the stream: the server drops the rest, and the rows go again one by
        // one.
        results = run(database_->copyRows({copy, rows(17), format}));
        ASSERT_EQ(results.size(), 10000u);
        EXPECT_EQ(results[17].sqlstate(), "22001");
        for (int i = 0; i < 10000; ++i)
            if (i != 17) {
                ASSERT_TRUE(results[i].ok()) << i << results[i].error();
            }
        // 10000 rows of the first COPY and 9999 that were stored one by one.
        EXPECT_EQ(count(t), 19999);
    }
}

// copyFormatFor picks one format for the whole batch. Binary is kept only if every instant lies in
// years 1 to 9999; otherwise the batch goes as text. The text format cannot carry a NUL byte, so a
// batch that needs text and has one gets an empty answer: no COPY fits it.
TEST(CopyFormatFor, BinaryUnlessAnInstantIsBeyondTheYear9999TextUnlessANulByte) {
    const std::string sql = "INSERT INTO t VALUES ($1, $2)";
    const base::Instant inRange{253402300799, 999999999, 0};  // 9999-12-31T23:59:59.999999999Z
    const base::Instant beyond{253402300800, 0, 0};           // 10000-01-01T00:00:00Z
    // The last nanosecond before year 1, the nearest neighbour outside the range at that end.
    const base::Instant before{base::kZeroInstantUnixSeconds - 1, 999999999, 0};
    auto row = [&](const base::Instant& t, std::string text) {
        return Statement{sql, {Param::timestamptz(t), Param::text(text)}};
    };
    // The length is given because the literal would otherwise end at its NUL.
    const std::string nul("a\0b", 3);
    using F = std::optional<db::CopyFormat>;
    const F binary = db::CopyFormat::kBinary, text = db::CopyFormat::kText, none;
    struct Case {
        std::vector<Statement> rows;
        db::CopyFormat wanted;
        F chosen;
    };
    // A single row decides for its batch: in the second case one instant beyond the range moves
    // both rows to text. A NUL changes nothing while binary is possible, and rules COPY out once
    // text is chosen or was asked for. JSON texts are searched for it as well, as the last case
    // shows.
    const Case cases[] = {
        {{row(inRange, "x"), row(base::Instant::zero(), "")}, db::CopyFormat::kBinary, binary},
        {{row(inRange, "x"), row(beyond, "")}, db::CopyFormat::kBinary, text},
        {{row(before, "x"), row(inRange, "")}, db::CopyFormat::kBinary, text},
        // The server refuses the NUL byte of a binary text, as it does a bound parameter's.
        {{row(inRange, nul)}, db::CopyFormat::kBinary, binary},
        {{row(beyond, nul)}, db::CopyFormat::kBinary, none},
        {{row(inRange, "x"), row(beyond, "y")}, db::CopyFormat::kText, text},
        {{row(inRange, "x"), row(inRange, nul)}, db::CopyFormat::kText, none},
        {{{sql, {Param::null(), Param::jsonText(nul)}}}, db::CopyFormat::kText, none},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(db::copyFormatFor(cases[i].rows, cases[i].wanted), cases[i].chosen) << i;
}

// Rows for the columns below written by a binary COPY into one new table and by their INSERT
// statements, one by one, into another; each table's rows read back as text (NULL told apart
// from an empty text), ordered by the first value.
class BinaryCopyTest : public DatabaseTest {
  protected:
    // The per-row results of both ways and the contents of both tables, so a test can compare what
    // was reported as well as what was stored.
    struct BothWays {
        std::vector<Result> copied, inserted;
        std::string fromCopy, fromInserts;
        std::string copyTransactions;  // how many transactions wrote the COPY's table
    };

    // The first value of a row is the sort key k, so it has to be different for each row and not
    // NULL, or the two texts could differ by order alone. Both tables are read over the same side
    // connection, so its time zone and number formats apply to both alike.
    BothWays writeBothWays(const std::vector<std::vector<Param>>& values) {
        const std::string columns =
            "k bigint, ts timestamptz, d double precision, i bigint, s text, v varchar(20), "
            "j jsonb";
        const std::string names = "(k, ts, d, i, s, v, j)";
        std::string copied = makeTable(columns), inserted = makeTable(columns);
        std::string copySql = "COPY " + copied + " " + names + " FROM STDIN";
        const std::string placeholders = " VALUES ($1, $2, $3, $4, $5, $6, $7)";
        // The inserts that go with the COPY name the COPY's own table: they are what runs if the
        // COPY is refused, and the row must still end up there.
        std::string copyInsert = "INSERT INTO " + copied + " " + names + placeholders;
        std::string insert = "INSERT INTO " + inserted + " " + names + placeholders;
        std::vector<Statement> copyRows, insertRows;
        for (const std::vector<Param>& row : values) {
            copyRows.push_back({copyInsert, row});
            insertRows.push_back({insert, row});
        }
        BothWays out;
        out.copied = run(database_->copyRows({copySql, copyRows, db::CopyFormat::kBinary}));
        out.inserted = run(database_->pipeline(insertRows));
        auto rowsOf = [&](const std::string& t) {
            // %L writes a value as a quoted literal and NULL as the bare word, so an empty text is
            // '' and cannot be mistaken for NULL.
            return sideQuery(
                "SELECT string_agg(format('%L|%L|%L|%L|%L|%L|%L', k, ts, d, i, s, v, "
                "j), E'\\n' ORDER BY k) FROM " +
                t);
        };
        out.fromCopy = rowsOf(copied);
        out.fromInserts = rowsOf(inserted);
        // A COPY that went through gives 1. If its rows were inserted one by one instead, each
        // stored row would have a transaction of its own.
        out.copyTransactions = sideQuery("SELECT count(DISTINCT xmin::text) FROM " + copied);
        return out;
    }
};

TEST_F(BinaryCopyTest, StoresWhatTheInsertStores) {
    constexpr int64_t kZero = base::kZeroInstantUnixSeconds;
    // PostgreSQL keeps microseconds, so the nanoseconds must be rounded the same way on both
    // paths. A half goes to the even neighbour: 1500 ns and 2500 ns both become 2 µs. A round-up
    // may also carry into the next second, as with 999999999 ns.
    const base::Instant instants[] = {
        {kZero, 0, 0},                // 0001-01-01T00:00:00Z
        {kZero, 500, 0},              // half a microsecond: rounds to even, down
        {kZero + 1, 999999999, 0},    // rounds up into the next second
        {-5364662400, 123456789, 0},  // 1800
        {-1, 999999500, 0},           // rounds up to 1970-01-01T00:00:00Z
        {-1, 0, 0},
        {0, 0, 0},
        {946684799, 999999999, 0},  // rounds up to 2000-01-01, PostgreSQL's zero
        {946684800, 1, 0},
        {1767362645, 1500, 0},          // 2 µs
        {1767362645, 2500, 0},          // 2 µs
        {1767362645, 61500, 0},         // 62 µs: the double is a little above the half
        {1767362645, 125500, 0},        // 125 µs: the double is a little below the half
        {1767362645, 999999999, 3600},  // the offset is no part of the value
        {253402300799, 999999500, 0},   // rounds up to 10000-01-01T00:00:00Z
    };
    const double doubles[] = {0.1,
                              -0.0,
                              5e-324,
                              std::numeric_limits<double>::max(),
                              -1e300,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::nan(""),
                              -std::nan("")};
    const int64_t integers[] = {std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max(), 0, -1};
    const std::string texts[] = {"", "ünïcode ✓", "tab\there \\N\n", "it's \"quoted\"", "\\."};
    // The excess of a text too long for varchar(20) that is only blanks is cut off silently.
    const std::string shortTexts[] = {"", "exactly twenty chars", "x" + std::string(22, ' ')};
    // jsonb does not keep the text as written: outer blanks go, and for the repeated key "a" the
    // last value wins. Comparing with the insert's row avoids spelling out the stored form here.
    const std::string jsons[] = {R"({"b": 1, "a": "ünï\u00e9\n\"q\"\\/"})",
                                 "null",
                                 R"("\ud83d\ude00")",
                                 R"([1.5e300, -0, 0.10, 1e-400, true, {}])",
                                 R"({"a": 1, "a": {"c": []}})",
                                 " \t\n\"\" "};
    std::vector<std::vector<Param>> rows;
    const size_t n = std::size(instants);
    // Walks through the instants and takes the other lists modulo their length. There are 15
    // instants and no other list is longer, so every value is used at least once; row 9, for
    // example, starts the nine doubles again.
    for (size_t r = 0; r < n; ++r)
        rows.push_back({Param::int64(static_cast<int64_t>(r)), Param::timestamptz(instants[r]),
                        Param::float64(doubles[r % std::size(doubles)]),
                        Param::int64(integers[r % std::size(integers)]),
                        Param::text(texts[r % std::size(texts)]),
                        Param::text(shortTexts[r % std::size(shortTexts)]),
                        Param::jsonText(jsons[r % std::size(jsons)])});
    // One more row with NULL in every column but the key, which is 15 here and so still unique.
    rows.push_back({Param::int64(static_cast<int64_t>(n)), Param::null(), Param::null(),
                    Param::null(), Param::null(), Param::null(), Param::null()});

    BothWays both = writeBothWays(rows);
    for (const Result& r : both.copied) EXPECT_TRUE(r.ok()) << r.error();
    for (const Result& r : both.inserted) EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(both.copyTransactions, "1");  // one COPY, not the row-by-row way
    EXPECT_EQ(both.fromCopy, both.fromInserts);
}

TEST_F(BinaryCopyTest, RoundsSubMicrosecondInstantsAsTheTextDoes) {
    // Every half microsecond of a millisecond, and more fractions picked at random, in
    // seconds after 1970, before it, and at the first second of year 1.
    std::vector<int32_t> nanos;
    // 500, 1500 and so on to 999500 ns: the values halfway between two microseconds, where
    // rounding is decided.
    for (int32_t u = 0; u < 1000; ++u) nanos.push_back(u * 1000 + 500);
    uint64_t state = 42;
    for (int k = 0; k < 500; ++k) {
        // A fixed starting state gives the same fractions on every run, so a failure can be
        // repeated. The unsigned product wraps around modulo 2^64, which is well defined.
        state = state * 6364136223846793005u + 1442695040888963407u;
        // Keeps the upper 31 bits, as the low bits of such a generator repeat in short cycles, and
        // brings them into 0 to 999999999.
        nanos.push_back(static_cast<int32_t>((state >> 33) % 1000000000));
    }
    std::vector<std::vector<Param>> rows;
    // Four seconds with 1500 fractions each make 6000 rows. The key is the size of the vector
    // before the row is added, so it runs from 0 to 5999.
    for (int64_t second :
         {int64_t{1767362645}, int64_t{-1}, int64_t{-5364662400}, base::kZeroInstantUnixSeconds})
        for (int32_t n : nanos)
            rows.push_back({Param::int64(static_cast<int64_t>(rows.size())),
                            Param::timestamptz(base::Instant{second, n, 0}), Param::null(),
                            Param::null(), Param::null(), Param::null(), Param::null()});

    BothWays both = writeBothWays(rows);
    // front() must not be called on an empty vector, so this check has to stop the test.
    ASSERT_FALSE(both.copied.empty());
    EXPECT_TRUE(both.copied.front().ok()) << both.copied.front().error();
    // One transaction also means that no row was refused, since a refusal would have sent the rows
    // one by one; looking at the first result is therefore enough.
    EXPECT_EQ(both.copyTransactions, "1");
    EXPECT_EQ(both.fromCopy, both.fromInserts);
}

TEST_F(BinaryCopyTest, InstantsBeyondItsRangeAreJudgedInTheirTextForm) {
    // 1 BC, the earliest instant and 10000-06-01 the server stores; a second before that
    // earliest instant and year 300000 it refuses.
    const base::Instant instants[] = {{base::kZeroInstantUnixSeconds - 86400, 0, 0},
                                      {-210866803200, 0, 0},
                                      {-210866803201, 0, 0},
                                      {9404918380800, 0, 0},
                                      {253415433600, 0, 0},
                                      {1767362645, 0, 0}};
    // Every instant gets its own pair of tables: a refused one affects how the whole batch is
    // written, and would hide what happens to the others.
    for (const base::Instant& t : instants) {
        // The second row has an ordinary instant. It must be stored whether or not the first one
        // is, which the check on copied[1] makes sure of.
        std::vector<std::vector<Param>> rows = {
            {Param::int64(0), Param::timestamptz(t), Param::float64(1.5), Param::int64(1),
             Param::text("a"), Param::text("b"), Param::jsonText("{}")},
            {Param::int64(1), Param::timestamptz(base::Instant{1767362645, 5000, 0}), Param::null(),
             Param::null(), Param::null(), Param::null(), Param::null()}};
        BothWays both = writeBothWays(rows);
        ASSERT_EQ(both.copied.size(), 2u);
        ASSERT_EQ(both.inserted.size(), 2u);
        // The expected outcome is taken from the insert and not written down: whatever the server
        // says to the plain statement, the COPY path has to report too, down to the SQLSTATE, and
        // leave the same rows behind.
        EXPECT_EQ(both.copied[0].ok(), both.inserted[0].ok()) << t.unixSeconds;
        EXPECT_EQ(both.copied[0].sqlstate(), both.inserted[0].sqlstate()) << t.unixSeconds;
        EXPECT_TRUE(both.copied[1].ok()) << both.copied[1].error();
        EXPECT_EQ(both.fromCopy, both.fromInserts) << t.unixSeconds;
    }
}

}  // namespace
