// Any method and request target dispatched through an http::App with the server's route table
// (the same entries in the same order: outer steps, prefix steps, groups, path parameters),
// whose steps only note themselves and whose handlers only set a status. Input: the method up
// to '\n', then the target (path, optionally '?' and a query string).
//
// Properties: a matched route's pattern, with the captured parameters put in, is the request
// path as routing reads it; every handler but the health check, login and registration runs
// after the authentication step; a 405 lists other methods only; letter case and trailing '/'
// in the path change nothing but the case of the captured values.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "http/app.h"
#include "http/text.h"

namespace {

namespace asio = boost::asio;
using http::Context;
using http::Step;

// Appends its name to the "trace" local before handing on, so steps run in order leave
// "recover,log,cors". The name is taken by value, so the coroutine frame keeps its own copy across
// the co_await.
asio::awaitable<void> notePassing(Context& c, std::string name) {
    const std::string* trace = c.local("trace");
    c.setLocal("trace", (trace ? *trace + "," : std::string()) + name);
    co_await c.next();
}

// Ends the chain by not calling next(). The handler adds nothing to "trace", so the last name
// there is the step that let the request through to it.
asio::awaitable<void> answer(Context& c, std::string pattern) {
    c.setLocal("route", std::move(pattern));
    c.setStatus(200);
    co_return;
}

Step pass(std::string name) {
    return [name](Context& c) { return notePassing(c, name); };
}

// A handler is named by the full pattern it is registered under.
Step route(std::string pattern) {
    return [pattern](Context& c) { return answer(c, pattern); };
}

// The order and shape of Server::setupRoutes (src/server/server.cpp).
void addServerRoutes(http::App& app) {
    app.use({pass("recover"), pass("log"), pass("cors")});
    app.get("/health", {route("/health")});
    app.use({pass("security-headers")});
    for (const char* signal : {"/v1/traces", "/v1/logs", "/v1/metrics"}) {
        app.post(signal, {pass("auth"), route(signal)});
        // Both spellings are registered under different names, yet the trailing '/' check compares
        // route names exactly, so either spelling must reach the same entry of the pair.
        app.post(std::string(signal) + "/", {pass("auth"), route(std::string(signal) + "/")});
    }
    app.post("/api/v1/auth/login", {route("/api/v1/auth/login")});
    app.post("/api/v1/auth/register", {route("/api/v1/auth/register")});

    http::Group ingest = app.group("/api/v1/ingest", {pass("auth")});
    const char* const kinds[] = {"/metrics", "/logs", "/traces"};
    for (const char* kind : kinds) ingest.post(kind, {route(std::string("/api/v1/ingest") + kind)});
    for (const char* kind : kinds) {
        // These paths take POST here and GET in the table below, so one path has entries for two
        // methods.
        app.post(std::string("/api/v1") + kind,
                 {pass("auth"), route(std::string("/api/v1") + kind)});
    }

    http::Group api = app.group("/api/v1").group("", {pass("auth")});
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/metrics"},
        {"GET", "/metrics/names"},
        {"GET", "/logs"},
        {"GET", "/traces"},
        {"GET", "/traces/:traceId"},
        {"GET", "/services"},
        {"GET", "/agents"},
        {"POST", "/agents/register"},
        {"GET", "/alerts"},
        {"POST", "/alerts"},
        {"PUT", "/alerts/:id/resolve"},
        {"GET", "/dashboard/overview"},
        {"GET", "/me"},
        {"POST", "/api-keys"},
        {"GET", "/api-keys"},
        {"DELETE", "/api-keys/:id"},
    };
    // Any method string other than GET, POST or PUT falls through to del, so a row with a new
    // method needs its own branch here.
    for (const auto& [method, path] : routes) {
        Step handler = route(std::string("/api/v1") + path);
        std::string_view m = method;
        if (m == "GET")
            api.get(path, {handler});
        else if (m == "POST")
            api.post(path, {handler});
        else if (m == "PUT")
            api.put(path, {handler});
        else
            api.del(path, {handler});
    }
}

const http::App& serverRoutes() {
    static http::App app;
    // Initializing a static runs addServerRoutes once; each dispatch calls this function and would
    // otherwise add the whole table again.
    static const bool added = (addServerRoutes(app), true);
    (void)added;
    return app;
}

// What one dispatch left behind, copied out because its Context ends with the call. An empty route
// means no handler ran.
struct Outcome {
    std::string route;
    int status = 0;
    std::string allow;
    std::vector<std::pair<std::string, std::string>> params;
    std::string trace;  // the steps that passed the request on, in order
};

Outcome dispatch(std::string_view method, std::string_view target) {
    Context c;
    c.method_.assign(method);
    // With no '?', q is npos and substr takes the whole target as the path. "/logs?" gives the
    // path "/logs" and an empty query, the same as "/logs".
    const size_t q = target.find('?');
    c.path_.assign(target.substr(0, q));
    if (q != std::string_view::npos) c.rawQuery_.assign(target.substr(q + 1));

    static asio::io_context ioc;
    // run() leaves the context stopped once its work is done, so the shared one must be restarted
    // or the next run() would return at once.
    ioc.restart();
    asio::co_spawn(ioc, serverRoutes().dispatch(c), [](std::exception_ptr e) {
        // Rethrowing in the completion handler carries an exception from a step out of run() and
        // dispatch, instead of losing it.
        if (e) std::rethrow_exception(e);
    });
    ioc.run();

    Outcome o;
    if (const std::string* r = c.local("route")) o.route = *r;
    // A pending error takes precedence over the response status, since none of the steps
    // registered here turns one into a response.
    o.status = c.pendingError() ? c.pendingError()->status : c.status();
    o.allow = c.responseHeader("Allow");
    o.params = c.params_;
    if (const std::string* t = c.local("trace")) o.trace = *t;
    return o;
}

// Changes ASCII letters only, whatever the locale: other bytes stay as they are and the length is
// kept.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return out;
}

// The pattern with each ":name" segment replaced by its captured value, lower-cased.
std::string fillPattern(std::string_view pattern, const Outcome& o) {
    std::string out;
    while (!pattern.empty()) {
        // The search starts at 1 to skip the segment's own '/'. "/alerts/:id/resolve" splits into
        // "/alerts", "/:id" and "/resolve", and with id "A7" gives "/alerts/a7/resolve".
        size_t slash = pattern.find('/', 1);
        std::string_view segment = pattern.substr(0, slash);
        pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
        if (segment.starts_with("/:")) {
            out += '/';
            for (const auto& [name, value] : o.params) {
                // Parameter names are matched with their case, so "traceId" must be captured
                // exactly as the pattern spells it. A parameter that was not captured leaves a
                // bare '/', which makes the comparison with the path fail.
                if (name == segment.substr(2)) out += http::asciiLowerCopy(value);
            }
        } else {
            out += segment;
        }
    }
    return out;
}

// Only the parameter values may differ in case. Names, their order, the Allow text and the trace
// must be identical.
bool sameIgnoringCase(const Outcome& a, const Outcome& b) {
    if (a.route != b.route || a.status != b.status || a.allow != b.allow || a.trace != b.trace ||
        a.params.size() != b.params.size()) {
        return false;
    }
    for (size_t i = 0; i < a.params.size(); ++i) {
        if (a.params[i].first != b.params[i].first ||
            !http::iequals(a.params[i].second, b.params[i].second)) {
            return false;
        }
    }
    return true;
}

std::string describe(const Outcome& o) {
    std::string out =
        std::to_string(o.status) + " route=" + o.route + " allow=" + o.allow + " steps=" + o.trace;
    for (const auto& [name, value] : o.params) out += " " + name + "=" + value;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = fuzz::inputBytes(data, size);
    const std::string_view method = fuzz::takeLine(rest);
    const std::string_view target = rest;
    const Outcome o = dispatch(method, target);
    const std::string_view path = target.substr(0, target.find('?'));

    if (!o.route.empty()) {
        std::string normalized;
        http::normalizePath(normalized, path);
        for (const auto& param : o.params) {
            // An empty value, or one spanning a '/', could still rebuild the right path below, so
            // it is ruled out separately.
            fuzz::require(!param.second.empty() && param.second.find('/') == std::string::npos,
                          "a parameter is one non-empty segment", param.second);
        }
        fuzz::require(fillPattern(o.route, o) == normalized,
                      "the pattern with its parameters is the path", fillPattern(o.route, o),
                      normalized);
        // The prefix exempts every route under /api/v1/auth/, including ones added later, from the
        // authentication check.
        const bool open = o.route == "/health" || o.route.starts_with("/api/v1/auth/");
        // The comma makes "auth" match as a whole step name with another step before it, as in
        // "recover,log,cors,security-headers,auth". A step placed between authentication and a
        // handler would fail this.
        fuzz::require(open || o.trace.ends_with(",auth"),
                      "a protected handler runs right after the authentication step", o.trace,
                      o.route);
    }
    if (o.status == 405) {
        bool listed = false;
        std::string_view allow = o.allow;
        while (!allow.empty()) {
            size_t comma = allow.find(", ");
            // Compares whole entries: "GET, POST" is read as "GET", then, two characters past the
            // comma, as "POST".
            listed = listed || allow.substr(0, comma) == method;
            allow = comma == std::string_view::npos ? std::string_view() : allow.substr(comma + 2);
        }
        fuzz::require(!o.allow.empty() && !listed, "a 405 lists other methods only", o.allow,
                      method);
    }

    // The variants below make sense only for a path that begins with '/': adding one to an empty
    // path would turn it into "/", a different request.
    if (!path.starts_with('/')) return 0;
    // The query keeps its '?' and its letter case, so the two variants differ from the original in
    // the path alone.
    const std::string query(target.substr(path.size()));
    const Outcome shouted = dispatch(method, upper(path) + query);
    fuzz::require(sameIgnoringCase(shouted, o), "letter case of the path changes nothing",
                  describe(shouted), describe(o));
    // The case is untouched here, so parameters must match exactly. A path already ending in '/'
    // gets a second one, and "/" becomes "//".
    const Outcome slashed = dispatch(method, std::string(path) + "/" + query);
    fuzz::require(slashed.route == o.route && slashed.status == o.status &&
                      slashed.allow == o.allow && slashed.params == o.params &&
                      slashed.trace == o.trace,
                  "a trailing '/' changes nothing", describe(slashed), describe(o));
    return 0;
}
