// The static-site step on a small site: which paths it answers and with what, the cache
// headers, 304 on If-None-Match, the gzip form by Accept-Encoding, and what it leaves to the
// rest of the chain.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "http/app.h"
#include "http/static_assets.h"

namespace {

namespace asio = boost::asio;
using http::Context;
using http::StaticAsset;

// The bodies are short marker texts, so a test can tell from the body alone which form was sent;
// "PAGE-GZ" is not real gzip data, and nothing here unpacks it. The path is empty because the site
// gets the page through its own pointer and not as an entry of kFiles.
constexpr StaticAsset kPage{
    "", "text/html; charset=utf-8", "\"page\"", "\"page-gzip\"", "<html>page</html>", "PAGE-GZ"};
// Sorted by path, as the generated table is.
constexpr StaticAsset kFiles[] = {
    {"assets/app.0123456789.js", "text/javascript; charset=utf-8", "\"app\"", "\"app-gzip\"",
     "console.log(1)", "APP-GZ"},
    {"assets/logo.0123456789.png", "image/png", "\"logo\"", "", "PNG", ""},
};
// Taking the address of kPage in a constant expression works because namespace-scope constants
// have static storage. The logo entry has an empty gzip tag and body, which stands for a file
// without a gzip form.
constexpr http::StaticSite kSite{"/ui", "assets/", &kPage, kFiles};

// The max-age is one year in seconds, 365 * 24 * 3600. The tests expect it for the files in
// kFiles, while the page must come with "no-cache".
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Puts a Vary value in place before the site step runs, so the tests can see that the step adds to
// the header: "Origin" must become "Origin, Accept-Encoding". A step that overwrote it would lose
// "Origin".
asio::awaitable<void> varyOnOrigin(Context& c) {
    c.setHeader("Vary", "Origin");
    co_await c.next();
}

class StaticSiteTest : public ::testing::Test {
  protected:
    StaticSiteTest() {
        // Registered ahead of the site step, since a step sees only the headers set before it.
        app.use({[](Context& c) { return varyOnOrigin(c); }});
        app.use(kSite.mount, {http::staticSiteStep(kSite)});
        // The health route stands for the rest of the chain: it lies outside the mount and must
        // still be reached. The co_return is what makes the lambda a coroutine.
        app.get("/health", {[](Context& c) -> asio::awaitable<void> {
                    c.text(200, "ok");
                    co_return;
                }});
    }

    // Runs one request through the whole chain and returns the member c, not a fresh object. The
    // next call resets it, so all expectations on one response must come before the next request.
    Context& request(std::string method, std::string_view target,
                     std::vector<http::Header> headers = {}) {
        c.reset();
        c.method_ = std::move(method);
        // Splits the target at the first "?": "/ui?service=api" gives the path "/ui" and the query
        // "service=api". Without a "?", q is npos and substr(0, npos) takes the whole target.
        size_t q = target.find('?');
        c.path_ = std::string(target.substr(0, q));
        if (q != std::string_view::npos) c.rawQuery_ = std::string(target.substr(q + 1));
        c.requestHeaders_ = std::move(headers);
        asio::io_context ioc;
        asio::co_spawn(ioc, app.dispatch(c), [](std::exception_ptr e) {
            // Rethrowing here makes the exception come out of ioc.run(), so a failing step fails
            // the test and is not silently dropped.
            if (e) std::rethrow_exception(e);
        });
        ioc.run();
        // No step in this app turns an error into an answer, so the fixture copies status and text
        // itself. That is how the "Cannot GET ..." texts become visible as bodies.
        if (auto& e = c.pendingError()) {
            c.status_ = e->status;
            c.responseBody_ = e->text;
        }
        return c;
    }

    http::App app;
    Context c;
};

TEST_F(StaticSiteTest, AnswersThePathsUnderTheMount) {
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;  // the page, a file, or the rest of the chain's answer
        std::string cacheControl;
    };
    // The mount matches in any letter case ("/UI/logs") but as a whole segment, so "/uinfo" falls
    // through. Methods other than GET and HEAD are left to the chain, which has no route for them
    // and ends in 404. HEAD still shows the body "PNG" at this level.
    const Case cases[] = {
        {"GET", "/ui/", 200, "<html>page</html>", "no-cache"},
        {"GET", "/ui/traces/4bf92f3577b34da6?x=1", 200, "<html>page</html>", "no-cache"},
        {"GET", "/ui/login", 200, "<html>page</html>", "no-cache"},
        {"GET", "/UI/logs", 200, "<html>page</html>", "no-cache"},
        {"GET", "/ui/assets/app.0123456789.js", 200, "console.log(1)", std::string(kImmutable)},
        {"HEAD", "/ui/assets/logo.0123456789.png", 200, "PNG", std::string(kImmutable)},
        // a file name of another build is no deep link
        {"GET", "/ui/assets/app.9999999999.js", 404, "Cannot GET /ui/assets/app.9999999999.js", ""},
        {"GET", "/uinfo", 404, "Cannot GET /uinfo", ""},
        {"POST", "/ui/", 404, "Cannot POST /ui/", ""},
        {"DELETE", "/ui/assets/app.0123456789.js", 404,
         "Cannot DELETE /ui/assets/app.0123456789.js", ""},
        {"GET", "/", 404, "Cannot GET /", ""},
        {"GET", "/health", 200, "ok", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method + " " + k.target);
        Context& r = request(k.method, k.target);
        EXPECT_EQ(r.status(), k.status);
        EXPECT_EQ(r.responseBody(), k.body);
        EXPECT_EQ(r.responseHeader("Cache-Control"), k.cacheControl);
        // No request in the table sends Accept-Encoding, so the plain form is expected throughout.
        EXPECT_EQ(r.responseHeader("Content-Encoding"), "");
    }
}

TEST_F(StaticSiteTest, TypesAndTagsTheFiles) {
    Context& page = request("GET", "/ui/deep/link");
    EXPECT_EQ(page.responseHeader("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.responseHeader("ETag"), "\"page\"");
    Context& script = request("GET", "/ui/assets/app.0123456789.js");
    EXPECT_EQ(script.responseHeader("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(script.responseHeader("ETag"), "\"app\"");
    // The script has a gzip form, so Accept-Encoding joins Vary even though this request got the
    // plain form.
    EXPECT_EQ(script.responseHeader("Vary"), "Origin, Accept-Encoding");
    // Without a gzip form there is nothing to vary on.
    Context& image =
        request("GET", "/ui/assets/logo.0123456789.png", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(image.responseBody(), "PNG");
    EXPECT_EQ(image.responseHeader("Vary"), "Origin");
    EXPECT_EQ(image.responseHeader("Content-Encoding"), "");
}

TEST_F(StaticSiteTest, RedirectsTheMountToItsTrailingSlash) {
    Context& r = request("GET", "/ui");
    EXPECT_EQ(r.status(), 301);
    EXPECT_EQ(r.responseHeader("Location"), "/ui/");
    // The redirect must carry the query along, and HEAD is redirected like GET.
    EXPECT_EQ(request("HEAD", "/ui?service=api").responseHeader("Location"), "/ui/?service=api");
}

// Gzip is chosen although its weight 0.5 is below the default 1 of deflate and br: weights of
// different codings are not ranked here. The tag changes with the form, as the two differ in their
// bytes, while the content type stays that of the script.
TEST_F(StaticSiteTest, SendsTheGzipFormWhenAccepted) {
    Context& r = request("GET", "/ui/assets/app.0123456789.js",
                         {{"Accept-Encoding", "deflate, gzip;q=0.5, br"}});
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.responseBody(), "APP-GZ");
    EXPECT_EQ(r.responseHeader("Content-Encoding"), "gzip");
    EXPECT_EQ(r.responseHeader("ETag"), "\"app-gzip\"");
    EXPECT_EQ(r.responseHeader("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.responseHeader("Vary"), "Origin, Accept-Encoding");

    Context& page = request("GET", "/ui/", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(page.responseBody(), "PAGE-GZ");
    EXPECT_EQ(page.responseHeader("Cache-Control"), "no-cache");
}

TEST_F(StaticSiteTest, AnswersNotModifiedForACurrentCopy) {
    struct Case {
        std::string ifNoneMatch;
        std::string acceptEncoding;
        int status;
        // The tag of the form this request would get now, which may differ from the one it sent:
        // "app" with gzip accepted is answered 304 with "app-gzip".
        std::string etag;
    };
    // Tags are compared whole and with their quotes, so "ap" in quotes and a bare app do not
    // match. A W/ prefix is ignored in the comparison, and one match in a list is enough.
    const Case cases[] = {
        {"\"app\"", "", 304, "\"app\""},
        {"W/\"app\"", "", 304, "\"app\""},
        {"\"other\", \"app\"", "", 304, "\"app\""},
        {"*", "", 304, "\"app\""},
        // a copy held in the other encoding is just as current
        {"\"app-gzip\"", "", 304, "\"app\""},
        {"\"app\"", "gzip", 304, "\"app-gzip\""},
        {"\"other\"", "", 200, "\"app\""},
        {"\"ap\"", "", 200, "\"app\""},
        {"app", "", 200, "\"app\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ifNoneMatch + " / " + k.acceptEncoding);
        std::vector<http::Header> headers{{"If-None-Match", k.ifNoneMatch}};
        // An empty field means the header is not sent at all, rather than sent with an empty
        // value.
        if (!k.acceptEncoding.empty()) headers.emplace_back("Accept-Encoding", k.acceptEncoding);
        Context& r = request("GET", "/ui/assets/app.0123456789.js", headers);
        EXPECT_EQ(r.status(), k.status);
        EXPECT_EQ(r.responseHeader("ETag"), k.etag);
        EXPECT_EQ(r.responseHeader("Cache-Control"), kImmutable);
        // A 304 has neither body nor Content-Encoding, even in the row where the gzip form is the
        // current one.
        if (k.status == 304) {
            EXPECT_EQ(r.responseBody(), "");
            EXPECT_EQ(r.responseHeader("Content-Encoding"), "");
        }
    }
    EXPECT_EQ(request("GET", "/ui/x", {{"If-None-Match", "\"page\""}}).status(), 304);
}

TEST(AcceptsGzipTest, ReadsTheCodingsAndTheirWeights) {
    struct Case {
        std::string header;
        bool gzip;
    };
    // A weight of zero refuses the coding however it is written ("0", "0.000", "0."), while 0.001
    // is enough to accept it. Names are compared whole and in any letter case, so "gzipx" is no
    // match, and empty list items are skipped.
    const Case cases[] = {
        {"", false},
        {"gzip", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, gzip;q=0.8", true},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;Q=0.", false},
        {"gzip;q=0.001", true},
        {"gzip;q=1", true},
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},  // a named coding outweighs "*"
        {"br, *;q=0.1", true},
        {"br, deflate", false},
        {"identity", false},
        {"gzipx", false},
        {" , gzip ,", true},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(http::acceptsGzip(k.header), k.gzip) << "Accept-Encoding: " << k.header;
    }
}

}  // namespace
