// The static-site step: the page, its hashed files, 301 to the mount's trailing '/', ETags
// and 304, and gzip when the client accepts it.
#include "http/static_assets.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "http/text.h"

namespace http {

namespace {

// Sent with files found in the site's table; 31536000 seconds is 365 days. This holds only while a
// changed file also gets a new name, since a browser will not ask again for the old one.
constexpr std::string_view kForever = "public, max-age=31536000, immutable";
// Sent with the page, whose URL stays the same across builds: the browser may keep a copy but must
// revalidate it by ETag before use.
constexpr std::string_view kAskAgain = "no-cache";

// The next item of a comma-separated header list, blanks trimmed; `list` keeps the rest.
std::string_view nextItem(std::string_view& list) {
    // Without a comma, substr(0, npos) takes the whole rest and `list` becomes empty, which ends
    // the caller's loop.
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    return trimBlanks(item);
}

// A q parameter of 0, 0., 0.0, 0.00 or 0.000 refuses the coding; any other value, or none,
// accepts it.
bool qAccepts(std::string_view params) {
    // Parameters other than q are skipped. For "level=1;q=0.5" the second pass strips "0" and ".",
    // finds the nonzero digit 5 and accepts.
    while (!params.empty()) {
        size_t semicolon = params.find(';');
        std::string_view param = trimBlanks(params.substr(0, semicolon));
        params =
            semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
        size_t eq = param.find('=');
        if (eq == std::string_view::npos || !iequals(trimBlanks(param.substr(0, eq)), "q")) {
            continue;
        }
        std::string_view q = trimBlanks(param.substr(eq + 1));
        if (q.empty() || q.front() != '0') return true;
        q.remove_prefix(1);
        if (q.empty()) return false;
        if (q.front() != '.') return true;
        q.remove_prefix(1);
        // Four or more decimals fall outside the listed zero forms, so "0.0000" accepts.
        return q.size() > 3 || q.find_first_not_of('0') != std::string_view::npos;
    }
    return true;
}

bool isGetOrHead(const Context& c) { return c.method() == "GET" || c.method() == "HEAD"; }

// Binary search: `files` must be sorted by path in string_view order, or existing files are
// missed. The result points into the site's table; null means no such file.
const StaticAsset* findFile(std::span<const StaticAsset> files, std::string_view path) {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const StaticAsset& a, std::string_view p) { return a.path < p; });
    return it != files.end() && it->path == path ? &*it : nullptr;
}

// Keeps the query, so "/ui?x=1" goes to "/ui/?x=1". The location uses the site's spelling of the
// mount, not the request's.
void redirectToMount(Context& c, std::string_view mount) {
    std::string location(mount);
    location += '/';
    if (!c.rawQuery().empty()) {
        location += '?';
        location += c.rawQuery();
    }
    c.setHeader("Location", location);
    c.text(301, "Moved Permanently. Redirecting to " + location);
}

void answerAsset(Context& c, const StaticAsset& asset, std::string_view cacheControl) {
    const bool hasGzip = !asset.gzipped.empty();
    const bool gzip = hasGzip && acceptsGzip(c.header("Accept-Encoding"));
    // The caching headers are set before the 304 check so that both answers carry them.
    c.setHeader("Cache-Control", cacheControl);
    c.setHeader("ETag", gzip ? asset.gzipEtag : asset.etag);
    if (hasGzip) {
        // Vary is sent even when the plain bytes are chosen, because a shared cache must not give
        // one encoding to every client. A value set earlier is kept: "Origin" becomes "Origin,
        // Accept-Encoding".
        std::string_view vary = c.responseHeader("Vary");
        c.setHeader("Vary", vary.empty() ? std::string("Accept-Encoding")
                                         : std::string(vary) + ", Accept-Encoding");
    }
    // A copy the client holds in either encoding is current.
    std::string_view ifNoneMatch = c.header("If-None-Match");
    if (!ifNoneMatch.empty() && (noneMatchNames(ifNoneMatch, asset.etag) ||
                                 (hasGzip && noneMatchNames(ifNoneMatch, asset.gzipEtag)))) {
        c.setStatus(304);
        c.setBody({});
        return;
    }
    c.setStatus(200);
    c.setHeader("Content-Type", asset.contentType);
    if (gzip) c.setHeader("Content-Encoding", "gzip");
    c.setBody(std::string(gzip ? asset.gzipped : asset.bytes));
}

// Order matters: mount redirect, exact file, assets directory, then the page. An empty assetsDir
// would match every path and send all misses to the next step, so the page would never be served.
boost::asio::awaitable<void> serve(const StaticSite& site, Context& c) {
    std::string_view path = c.path();
    if (!isGetOrHead(c) || !istartsWith(path, site.mount)) co_return co_await c.next();
    std::string_view rest = path.substr(site.mount.size());
    if (rest.empty()) co_return redirectToMount(c, site.mount);
    if (rest.front() != '/') co_return co_await c.next();  // e.g. "/uinfo"
    rest.remove_prefix(1);
    if (const StaticAsset* file = findFile(site.files, rest)) {
        co_return answerAsset(c, *file, kForever);
    }
    // A file of an older build, or a typo: the page in its place would only confuse.
    if (rest.starts_with(site.assetsDir)) co_return co_await c.next();
    // Reached by "/ui/" itself, where `rest` is empty, and by page routes such as "/ui/a/b".
    answerAsset(c, *site.page, kAskAgain);
}

}  // namespace

// An explicit gzip entry overrides "*" wherever it stands: "gzip;q=0, *" is refused, while "br,
// *;q=0.5" is accepted. An empty value accepts nothing.
bool acceptsGzip(std::string_view acceptEncoding) {
    bool named = false, namedAccepts = false;
    bool star = false, starAccepts = false;
    while (!acceptEncoding.empty()) {
        std::string_view item = nextItem(acceptEncoding);
        size_t semicolon = item.find(';');
        std::string_view coding = trimBlanks(item.substr(0, semicolon));
        std::string_view params =
            semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
            named = true;
            namedAccepts = namedAccepts || qAccepts(params);
        } else if (coding == "*") {
            star = true;
            starAccepts = qAccepts(params);
        }
    }
    return named ? namedAccepts : star && starAccepts;
}

// Scans by quotes rather than with nextItem, since a tag may contain a comma. W/ is dropped on
// both sides, so W/"b" matches "b". Malformed input returns false, which leads to a full answer
// instead of a 304.
bool noneMatchNames(std::string_view ifNoneMatch, std::string_view etag) {
    if (etag.starts_with("W/")) etag.remove_prefix(2);
    std::string_view rest = ifNoneMatch;
    while (true) {
        size_t start = rest.find_first_not_of(" \t,");
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        if (rest.front() == '*') return true;
        if (rest.starts_with("W/")) rest.remove_prefix(2);
        if (rest.empty() || rest.front() != '"') return false;
        size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) return false;
        // Both sides include their quotes, so `etag` must be passed quoted.
        if (rest.substr(0, close + 1) == etag) return true;
        rest.remove_prefix(close + 1);
    }
}

// The step holds a reference to `site`, so the site and the data its views point to must outlive
// it.
Step staticSiteStep(const StaticSite& site) {
    return headStep([&site](Context& c) { return serve(site, c); });
}

}  // namespace http
