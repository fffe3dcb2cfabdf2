// The chain without sockets: entry order, next(), HEAD for GET routes, path parameters,
// normalisation, groups, the 404 / 405 answers and when the body is read; plus the
// request-side lookups of Context.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "http/app.h"

namespace {

namespace asio = boost::asio;
using http::Context;
using http::Step;
using Trace = std::vector<std::string>;

// Coroutine behind pass() and answer(). The name is taken by value so that it lives in the
// coroutine's own frame, while the context and the trace are only referred to and must outlive the
// walk. Without callNext it sets a response and returns, and the walk ends there.
asio::awaitable<void> record(Context& c, Trace* trace, std::string name, bool callNext) {
    trace->push_back(name);
    if (callNext) {
        co_await c.next();
    } else {
        c.text(200, name);
    }
}

// A step that notes its name, then calls next() (pass) or answers with its name (answer).
Step pass(Trace* trace, std::string name) {
    // The lambda is an ordinary function that hands its captures to record(), which copies the
    // name. The running coroutine therefore does not depend on the lambda object.
    return [=](Context& c) { return record(c, trace, name, true); };
}
Step answer(Trace* trace, std::string name) {
    return [=](Context& c) { return record(c, trace, name, false); };
}

// Prepares a context as if a request had just been parsed. The path keeps its case and trailing
// slashes, because the 404 text quotes it as it was sent. The target "/health?x=1" gives the path
// "/health" and the raw query "x=1".
void setRequest(Context& c, std::string method, std::string_view target) {
    c.reset();
    c.method_ = std::move(method);
    // Without a '?' the result is npos; substr(0, npos) then takes the whole target, and the raw
    // query is left as reset() made it.
    size_t q = target.find('?');
    c.path_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) c.rawQuery_ = std::string(target.substr(q + 1));
}

// Drives one walk to its end on a private io_context. run() returns when no work is left, so
// callers can look at the trace and the context straight away.
void run(const http::App& app, Context& c) {
    asio::io_context ioc;
    asio::co_spawn(ioc, app.dispatch(c), [](std::exception_ptr e) {
        // An exception from a step arrives here as a pointer. Rethrowing it lets it leave
        // ioc.run() and fail the test instead of being lost.
        if (e) std::rethrow_exception(e);
    });
    ioc.run();
}

// The shape of the real route table: outer steps, a route before a prefix step, groups with
// and without steps, parameters.
class RouterTest : public ::testing::Test {
  protected:
    // The order of these calls is what the table below checks. "/health" comes before "security",
    // so a GET for it ends without that step, while a POST finds no handler there and walks on
    // through "security".
    RouterTest() {
        app.use({pass(&trace, "outer")});
        app.get("/health", {answer(&trace, "health")});
        app.use({pass(&trace, "security")});
        app.post("/v1/traces", {answer(&trace, "otlp")});
        // After normalisation this is the same route as the one above. The first entry answers
        // without calling next(), so "otlp-again" must not show up in a trace.
        app.post("/v1/traces/", {answer(&trace, "otlp-again")});
        // A group with steps adds a prefix entry at this point. The path also starts with
        // "/api/v1", so a request no ingest route answers goes on to "auth-api" as well.
        http::Group ingest = app.group("/api/v1/ingest", {pass(&trace, "auth-ingest")});
        ingest.post("/metrics", {answer(&trace, "ingest")});
        // Must stay ahead of the api group: it brings its own authentication step and answers, so
        // a POST here does not reach "auth-api".
        app.post("/api/v1/metrics", {pass(&trace, "auth-route"), answer(&trace, "ingest-alias")});
        // The outer group has no steps and adds no entry. The inner one has an empty prefix, so
        // its step covers all of "/api/v1".
        http::Group api = app.group("/api/v1").group("", {pass(&trace, "auth-api")});
        api.get("/metrics", {answer(&trace, "query")});
        api.get("/traces/:traceId", {answer(&trace, "trace")});
        api.put("/alerts/:id/resolve", {answer(&trace, "resolve")});
    }

    // Walks one request through the fixture's app. Refusals such as 404 and 405 are left as a
    // pending error, so they are copied into status and body to let one table compare answers and
    // refusals alike. The returned reference is the shared context, which the next call
    // overwrites.
    Context& dispatch(std::string method, std::string_view target) {
        trace.clear();
        setRequest(c, std::move(method), target);
        run(app, c);
        if (auto& e = c.pendingError()) {
            c.status_ = e->status;
            c.responseBody_ = e->text;
        }
        return c;
    }

    http::App app;
    Trace trace;
    Context c;
};

TEST_F(RouterTest, WalksEntriesInRegistrationOrder) {
    struct Case {
        std::string method;
        std::string target;
        Trace steps;
        int status;
        std::string body;
        std::string allow;
    };
    // Take GET /api/v1/ingest/metrics: both group prefixes match and their steps pass on, but the
    // path is registered for POST alone, so the walk ends in 405 with "POST" in Allow. For HEAD
    // the context still holds the GET body. An empty last column means that there is no Allow
    // header.
    const std::vector<Case> cases = {
        {"GET", "/health", {"outer", "health"}, 200, "health", ""},
        {"HEAD", "/health", {"outer", "health"}, 200, "health", ""},
        {"GET", "/HEALTH//", {"outer", "health"}, 200, "health", ""},
        {"GET", "/health?x=1", {"outer", "health"}, 200, "health", ""},
        {"POST", "/health", {"outer", "security"}, 405, "Method Not Allowed", "GET, HEAD"},
        {"OPTIONS", "/health", {"outer", "security"}, 405, "Method Not Allowed", "GET, HEAD"},
        {"GET", "/v1/traces", {"outer", "security"}, 405, "Method Not Allowed", "POST"},
        {"POST", "/v1/traces/", {"outer", "security", "otlp"}, 200, "otlp", ""},
        {"POST",
         "/api/v1/ingest/metrics",
         {"outer", "security", "auth-ingest", "ingest"},
         200,
         "ingest",
         ""},
        {"POST",
         "/api/v1/metrics",
         {"outer", "security", "auth-route", "ingest-alias"},
         200,
         "ingest-alias",
         ""},
        {"GET",
         "/api/v1/ingest/metrics",
         {"outer", "security", "auth-ingest", "auth-api"},
         405,
         "Method Not Allowed",
         "POST"},
        {"GET", "/API/V1/METRICS/", {"outer", "security", "auth-api", "query"}, 200, "query", ""},
        {"PUT",
         "/api/v1/metrics",
         {"outer", "security", "auth-api"},
         405,
         "Method Not Allowed",
         "GET, HEAD, POST"},
        // Prefixes match as plain text, without a segment boundary.
        {"GET", "/api/v10", {"outer", "security", "auth-api"}, 404, "Cannot GET /api/v10", ""},
        {"GET",
         "/api/v1/ingestion",
         {"outer", "security", "auth-ingest", "auth-api"},
         404,
         "Cannot GET /api/v1/ingestion",
         ""},
        {"GET", "/nope", {"outer", "security"}, 404, "Cannot GET /nope", ""},
        {"GET", "/a&b", {"outer", "security"}, 404, "Cannot GET /a&amp;b", ""},
        {"DELETE",
         "/X<y>'\"?q=<",
         {"outer", "security"},
         404,
         "Cannot DELETE /X&lt;y&gt;&#39;&#34;",
         ""},
        {"PUT",
         "/api/v1/alerts//resolve",
         {"outer", "security", "auth-api"},
         404,
         "Cannot PUT /api/v1/alerts//resolve",
         ""},
        {"GET",
         "/api/v1/traces",
         {"outer", "security", "auth-api"},
         404,
         "Cannot GET /api/v1/traces",
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method + " " + k.target);
        Context& r = dispatch(k.method, k.target);
        EXPECT_EQ(trace, k.steps);
        EXPECT_EQ(r.status(), k.status);
        EXPECT_EQ(r.responseBody(), k.body);
        EXPECT_EQ(r.responseHeader("Allow"), k.allow);
    }
}

TEST_F(RouterTest, ParametersKeepTheCaseOfTheRequestPath) {
    Context& r = dispatch("GET", "/API/v1/traces/AbC-12%2F/");
    EXPECT_EQ(trace, (Trace{"outer", "security", "auth-api", "trace"}));
    // The value comes from the path as received: "%2F" is not decoded, so it does not split the
    // segment, and the trailing slash is not part of it. The parameter's name is looked up without
    // regard to case.
    EXPECT_EQ(r.param("traceId"), "AbC-12%2F");
    EXPECT_EQ(r.param("traceid"), "AbC-12%2F");
    EXPECT_EQ(r.param("other"), "");

    // Only the fixed segments ignore case: "RESOLVE" matches "resolve", while the id keeps its
    // capital letter.
    dispatch("PUT", "/api/v1/alerts/Id-9/RESOLVE");
    EXPECT_EQ(trace.back(), "resolve");
    EXPECT_EQ(c.param("id"), "Id-9");
}

TEST(Router, NextRunsTheEntrysStepsThenLaterMatchingEntries) {
    Trace trace;
    http::App app;
    app.use("/api", {pass(&trace, "p1"), pass(&trace, "p2")});
    // Registered paths are normalised as well, so this is the route "/api/items", which the
    // request "/apI/Items" matches.
    app.get("api/items/", {pass(&trace, "r1"), pass(&trace, "r2")});  // no leading '/'
    app.use("/api/items", {pass(&trace, "after")});
    app.use("/other", {answer(&trace, "never")});
    Context c;
    setRequest(c, "GET", "/apI/Items");
    run(app, c);
    EXPECT_EQ(trace, (Trace{"p1", "p2", "r1", "r2", "after"}));
    // A route matched but passed on: the end of the walk is a 404, not a 405.
    ASSERT_TRUE(c.pendingError());
    EXPECT_EQ(c.pendingError()->status, 404);
    EXPECT_EQ(c.pendingError()->text, "Cannot GET /apI/Items");

    // "/api" matches "/apix" as plain text; the root prefix matches paths without '/'.
    trace.clear();
    setRequest(c, "POST", "/apix");
    run(app, c);
    EXPECT_EQ(trace, (Trace{"p1", "p2"}));
}

TEST(Router, AllowListsMethodsInFixedOrder) {
    Trace trace;
    http::App app;
    // Registered in a jumbled order on purpose: the Allow header must follow its own fixed order,
    // and HEAD appears in it because GET is registered.
    for (const char* method : {"PATCH", "DELETE", "TRACE", "POST", "CONNECT", "GET"}) {
        app.add(method, "/thing/:id", {answer(&trace, method)});
    }
    Context c;
    setRequest(c, "PUT", "/thing/7");
    run(app, c);
    ASSERT_TRUE(c.pendingError());
    EXPECT_EQ(c.pendingError()->status, 405);
    EXPECT_EQ(c.responseHeader("Allow"), "GET, HEAD, POST, DELETE, CONNECT, TRACE, PATCH");
    EXPECT_TRUE(trace.empty());
}

TEST(Router, GroupsJoinPrefixesAndOnlyRegisterPrefixEntriesWithSteps) {
    Trace trace;
    http::App app;
    // Joining must not double or lose slashes: "/v2/" and "items" become "/v2/items". The group
    // has no steps, so it leaves nothing in the traces.
    http::Group plain = app.group("/v2/");
    plain.get("items", {answer(&trace, "items")});
    http::Group guarded = plain.group("/admin/", {pass(&trace, "guard")});
    guarded.del("/users/:id", {answer(&trace, "delete")});
    // An empty route path stands for the group's own prefix, here "/v2/admin/x". The guard still
    // runs, since its prefix entry was registered by the outer group.
    guarded.group("/x").post("", {answer(&trace, "x")});

    Context c;
    setRequest(c, "GET", "/v2/items");
    run(app, c);
    EXPECT_EQ(trace, (Trace{"items"}));

    trace.clear();
    setRequest(c, "DELETE", "/v2/admin/users/U1");
    run(app, c);
    EXPECT_EQ(trace, (Trace{"guard", "delete"}));
    EXPECT_EQ(c.param("id"), "U1");

    trace.clear();
    setRequest(c, "POST", "/v2/admin/x/");
    run(app, c);
    EXPECT_EQ(trace, (Trace{"guard", "x"}));
}

TEST(Router, UnknownMethodIsRefusedBeforeAnyStep) {
    Trace trace;
    http::App app;
    app.use({pass(&trace, "outer")});
    Context c;
    // The step above matches any path, so an empty trace shows that the method is checked before
    // the walk begins.
    setRequest(c, "PROPFIND", "/");
    run(app, c);
    EXPECT_TRUE(trace.empty());
    ASSERT_TRUE(c.pendingError());
    EXPECT_EQ(c.pendingError()->status, 400);
    EXPECT_EQ(c.pendingError()->text, "Invalid http method");
}

// Stands in for the connection: brings the body (or fails to) and counts the calls.
class BodySource : public http::BodyReader {
  public:
    // Counts the call before it can fail, so a failed read also shows as one. The payload has 7
    // bytes, which is the 7 in the expected traces.
    boost::asio::awaitable<bool> readBody(Context& c) override {
        ++reads;
        if (fail) co_return false;
        c.body_ = "payload";
        co_return true;
    }
    int reads = 0;
    bool fail = false;
};

// Notes "name:<body size>", then passes on unless the request says ?stop=name.
Step seeBody(Trace* trace, std::string name) {
    // Unlike record(), this lambda is itself a coroutine and reads its captures through the lambda
    // object. The stored step must stay alive until the walk ends, which holds here because the
    // app outlives run().
    return [=](Context& c) -> asio::awaitable<void> {
        trace->push_back(name + ":" + std::to_string(c.body().size()));
        if (c.query("stop") == name) {
            c.text(401, name);
            co_return;
        }
        co_await c.next();
    };
}

TEST(Router, TheBodyIsReadOnceBeforeTheFirstStepThatIsNotAHeadStep) {
    Trace trace;
    http::App app;
    app.use({http::headStep(seeBody(&trace, "outer"))});
    app.post("/plain", {seeBody(&trace, "handler")});
    app.use("/api", {http::headStep(seeBody(&trace, "auth"))});
    app.post("/api/items", {seeBody(&trace, "handler")});
    app.use("/api/items", {seeBody(&trace, "after")});
    app.use("/other", {seeBody(&trace, "prefix")});
    // A plain prefix step runs before this route, so the body has already been read when its head
    // step starts; that step sees 7 bytes, not 0.
    app.post("/other/x", {http::headStep(seeBody(&trace, "head-route")), seeBody(&trace, "h")});

    struct Case {
        std::string target;
        bool fail;
        Trace steps;
        int reads;
    };
    // For "/api/items" two head steps see 0 bytes, then the read happens just before "handler",
    // and "after" sees the same 7 bytes with the count still at 1.
    const std::vector<Case> cases = {
        {"/api/items", false, {"outer:0", "auth:0", "handler:7", "after:7"}, 1},
        {"/plain", false, {"outer:0", "handler:7"}, 1},
        {"/other/x", false, {"outer:0", "prefix:7", "head-route:7", "h:7"}, 1},
        // Answered by head steps: the body is never asked for.
        {"/api/items?stop=auth", false, {"outer:0", "auth:0"}, 0},
        {"/api/nothing", false, {"outer:0", "auth:0"}, 0},
        // A failed read stops the walk before the step that needed the body.
        {"/api/items", true, {"outer:0", "auth:0"}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target + (k.fail ? " (read fails)" : ""));
        trace.clear();
        BodySource source;
        source.fail = k.fail;
        Context c;
        setRequest(c, "POST", k.target);
        // Set after setRequest(), since that resets the context first.
        c.bodyReader_ = &source;
        run(app, c);
        EXPECT_EQ(trace, k.steps);
        EXPECT_EQ(source.reads, k.reads);
        // A context counts as abandoned when the read failed, not when a head step answered or no
        // route matched.
        EXPECT_EQ(c.abandoned(), k.fail);
    }
}

TEST(Context, RequestLookups) {
    Context c;
    // Names match in any case, and of two headers with the same name the first one wins.
    c.requestHeaders_ = {{"X-Thing", "first"}, {"x-thing", "second"}, {"Content-Type", "a/b"}};
    EXPECT_EQ(c.header("x-THING"), "first");
    EXPECT_TRUE(c.hasHeader("content-type"));
    EXPECT_FALSE(c.hasHeader("Accept"));
    EXPECT_EQ(c.header("Accept"), "");

    // Covers the decoding rules: the first "a" wins, '+' and "%20" become spaces, a name without
    // '=' has an empty value, broken escapes stay as they are, names are decoded too, and the
    // empty pair in "&&" does no harm. A missing name also reads as empty.
    c.rawQuery_ = "a=1&b=x+y%20z&a=2&c&d=%zz%4&e%5Fkey=%E2%9C%93&&f=";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a", "1"},     {"b", "x y z"}, {"c", ""},       {"d", "%zz%4"},
        {"e_key", "✓"}, {"f", ""},      {"missing", ""},
    };
    for (const auto& [name, value] : cases) EXPECT_EQ(c.query(name), value) << name;

    c.setLocal("user_id", "u1");
    c.setLocal("user_id", "u2");
    // local() gives a null pointer for an unset name, so this must hold before the value is read.
    ASSERT_NE(c.local("user_id"), nullptr);
    EXPECT_EQ(*c.local("user_id"), "u2");
    EXPECT_EQ(c.local("role"), nullptr);
}

TEST(Context, ResponseHelpers) {
    Context c;
    c.addHeader("Vary", "A");
    c.addHeader("X-Other", "o");
    c.addHeader("vary", "B");
    // Replaces both Vary entries with one, which keeps the place and the spelling of the first.
    c.setHeader("VARY", "C");
    ASSERT_EQ(c.responseHeaders().size(), 2u);
    EXPECT_EQ(c.responseHeaders()[0], (http::Header{"Vary", "C"}));
    // An empty value removes the header instead of storing it empty.
    c.setHeader("vary", "");
    ASSERT_EQ(c.responseHeaders().size(), 1u);
    EXPECT_EQ(c.responseHeader("Vary"), "");

    c.json(201, json::object({{"b", 1}, {"a", "<x>"}}));
    EXPECT_EQ(c.status(), 201);
    EXPECT_EQ(c.responseHeader("content-type"), "application/json");
    EXPECT_EQ(c.responseBody(), R"({"a":"\u003cx\u003e","b":1})");

    c.text(418, "short");
    EXPECT_EQ(c.responseHeader("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(c.responseBody(), "short");
    // X-Other and one Content-Type: text() replaced the type that json() had set rather than
    // adding a second.
    EXPECT_EQ(c.responseHeaders().size(), 2u);
}

}  // namespace
