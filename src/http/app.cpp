// The chain of prefix and route entries per method, and the walk through it that
// Context::next() drives.
#include "http/app.h"

#include <array>
#include <deque>
#include <stdexcept>
#include <utility>

#include "http/text.h"

namespace http {

namespace detail {

// A step with the flag runStep reads to decide whether a pending body must be read first.
// entrySteps fills both.
struct EntryStep {
    Step run;
    bool needsBody = true;  // false for head steps
};

struct Entry {
    bool route = false;
    int method = -1;  // route entries only
    // Normalised: lower-case, no trailing '/'. In a route path the names of ":name"
    // segments keep the letter case they were registered with.
    std::string path;
    // Lets matchesRoute compare whole strings when false, and spares next() the second walk that
    // collects values.
    bool hasParams = false;
    std::vector<EntryStep> steps;
};

// entries owns the registrations; lists holds, per kMethods index, pointers to them in
// registration order, which is the order next() tries them in. A prefix entry stands in all the
// lists, a route entry in one.
struct Chain {
    std::deque<Entry> entries;  // stable addresses for the lists
    std::array<std::vector<const Entry*>, std::size(kMethods)> lists;
};

}  // namespace detail

struct App::Impl {
    detail::Chain chain;
};

namespace {

using detail::Entry;
using detail::EntryStep;

std::vector<EntryStep> entrySteps(std::vector<Step> steps) {
    std::vector<EntryStep> out;
    out.reserve(steps.size());
    for (Step& step : steps) {
        // target() is non-null when the Step wraps a HeadStep. The inner step is taken out, so the
        // wrapper is gone by the time the chain runs.
        if (auto* head = step.target<detail::HeadStep>()) {
            out.push_back({std::move(head->step), false});
        } else {
            out.push_back({std::move(step), true});
        }
    }
    return out;
}

// Index into kMethods, or -1 when unknown. The comparison is case-sensitive, so "get" gives -1.
int methodIndex(std::string_view method) {
    for (size_t i = 0; i < std::size(kMethods); ++i) {
        if (kMethods[i] == method) return static_cast<int>(i);
    }
    return -1;
}

// A ':' opens a parameter only straight after a '/': "/a/:b" has one, "/a:b" is literal text.
bool isParamStart(std::string_view pattern, size_t j) {
    return pattern[j] == ':' && j > 0 && pattern[j - 1] == '/';
}

// "Users/:ID/" becomes "/users/:ID" with keepParamNames and "/users/:id" without; an empty path
// becomes "/".
std::string normalizeRegistered(std::string_view path, bool keepParamNames) {
    std::string out;
    out.reserve(path.size() + 1);
    if (path.empty() || path.front() != '/') out += '/';
    out += path;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    bool inParam = false;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '/')
            inParam = false;
        else if (keepParamNames && isParamStart(out, i))
            inParam = true;
        if (!inParam) out[i] = asciiLower(out[i]);
    }
    return out;
}

bool matchesPrefix(const Entry& e, std::string_view path) {
    return e.path == "/" || path.starts_with(e.path);
}

// Walks the pattern against the normalised path; with `c`, records the ":name" values from
// the path as received (normalisation keeps byte offsets, it only lower-cases and cuts the
// end).
bool matchesRoute(const Entry& e, std::string_view path, Context* c) {
    if (!e.hasParams) return path == e.path;
    std::string_view pattern = e.path;
    size_t i = 0;
    size_t j = 0;
    // i runs over the path, j over the pattern. For "/users/:id" and "/users/42" the literal part
    // brings both to 7, then the value moves i to 9 and j to 10, the two ends, so the route
    // matches.
    while (j < pattern.size()) {
        if (isParamStart(pattern, j)) {
            size_t patternEnd = pattern.find('/', j);
            if (patternEnd == std::string_view::npos) patternEnd = pattern.size();
            size_t valueEnd = path.find('/', i);
            if (valueEnd == std::string_view::npos) valueEnd = path.size();
            // A parameter needs at least one character: "/users//x" does not match "/users/:id/x".
            if (valueEnd == i) return false;
            // Pairs are appended before the rest of the path is checked, so next() passes a
            // context only after the same walk has succeeded without one.
            if (c) {
                c->params_.emplace_back(pattern.substr(j + 1, patternEnd - j - 1),
                                        std::string_view(c->path_).substr(i, valueEnd - i));
            }
            i = valueEnd;
            j = patternEnd;
            continue;
        }
        if (i >= path.size() || path[i] != pattern[j]) return false;
        ++i;
        ++j;
    }
    // The path must be used up too: "/users/42/edit" leaves i at 9 of 14 and fails "/users/:id".
    return i == path.size();
}

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

// Gives next() and dispatch(), which are plain functions and not coroutines, something to return
// when no step is to run.
boost::asio::awaitable<void> finished() { co_return; }

boost::asio::awaitable<void> readBodyAndRun(Context& c, const Step& step) {
    // Cleared before the read, so later steps, including those this step reaches through next(),
    // find no reader and run directly.
    BodyReader* reader = std::exchange(c.bodyReader_, nullptr);
    if (!co_await reader->readBody(c)) {
        // Outer steps may still be suspended in their own next(). With both walk pointers null,
        // another next() from them runs nothing.
        c.abandoned_ = true;
        c.walk_.chain = nullptr;
        c.walk_.entry = nullptr;
        co_return;
    }
    co_await step(c);
}

// Head steps run with the reader still pending, so they can end the request before its body is
// read.
boost::asio::awaitable<void> runStep(Context& c, const EntryStep& step) {
    if (step.needsBody && c.bodyReader_) return readBodyAndRun(c, step.run);
    return step.run(c);
}

// The walk ran out of entries: 405 when only another method has a route for the path,
// otherwise 404.
void endOfChain(Context& c) {
    const Context::Walk& w = c.walk_;
    // A route of this method did match but its steps called next() past the end: that is a 404,
    // with no look at other methods.
    if (!w.routeMatched) {
        // Bit i stands for kMethods[i], so several matching routes of one method are listed once.
        // A POST to a path with only a GET route finds the GET and HEAD entries, bits 0 and 1, and
        // answers "GET, HEAD".
        unsigned allowed = 0;
        for (const Entry& e : w.chain->entries) {
            if (e.route && e.method != w.method && !e.steps.empty() &&
                matchesRoute(e, w.normalizedPath, nullptr)) {
                allowed |= 1u << e.method;
            }
        }
        if (allowed) {
            std::string allow;
            for (size_t i = 0; i < std::size(kMethods); ++i) {
                if (!(allowed & (1u << i))) continue;
                if (!allow.empty()) allow += ", ";
                allow += kMethods[i];
            }
            c.setHeader("Allow", allow);
            c.fail({405, "Method Not Allowed"});
            return;
        }
    }
    std::string text = "Cannot ";
    text += c.method_;
    text += ' ';
    text += escapeHtml(c.path_);
    c.fail({404, std::move(text)});
}

// "/api/" and "users" give "/api/users"; an empty path adds no '/', so "/api" stays "/api".
std::string joinPaths(std::string_view prefix, std::string_view path) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    std::string out(prefix);
    if (!path.empty() && path.front() != '/') out += '/';
    out += path;
    return out;
}

}  // namespace

// Being no coroutine, this moves the cursor at the call, not when the result is awaited. A step
// that returns without calling next() ends the walk there.
boost::asio::awaitable<void> Context::next() {
    Walk& w = walk_;
    if (w.entry && w.nextStep < w.entry->steps.size()) {
        return runStep(*this, w.entry->steps[w.nextStep++]);
    }
    w.entry = nullptr;
    if (!w.chain) return finished();
    const auto& list = w.chain->lists[w.method];
    while (w.nextEntry < list.size()) {
        const Entry* e = list[w.nextEntry++];
        if (e->steps.empty()) continue;
        if (e->route) {
            if (!matchesRoute(*e, w.normalizedPath, nullptr)) continue;
            w.routeMatched = true;
            // Drops the values of a route matched earlier in the walk. Prefix entries leave
            // params_ alone.
            params_.clear();
            if (e->hasParams) matchesRoute(*e, w.normalizedPath, this);
        } else if (!matchesPrefix(*e, w.normalizedPath)) {
            continue;
        }
        w.entry = e;
        // Set before step 0 runs, because that step may itself call next().
        w.nextStep = 1;
        return runStep(*this, e->steps[0]);
    }
    // Reads w.chain, so it must come before the pointer is cleared.
    endOfChain(*this);
    w.chain = nullptr;  // a further next() has nothing left to run
    return finished();
}

App::App() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
App::~App() = default;

// Order of registration counts: an entry added after a matching route is reached only if that
// route's steps call next().
void App::use(std::string_view prefix, std::vector<Step> steps) {
    detail::Chain& chain = impl_->chain;
    Entry& e = chain.entries.emplace_back();
    e.path = normalizeRegistered(prefix, false);
    e.steps = entrySteps(std::move(steps));
    for (auto& list : chain.lists) list.push_back(&e);
}

// Throws std::invalid_argument for a method not in kMethods, before anything is registered.
void App::add(std::string_view method, std::string_view path, std::vector<Step> steps) {
    int index = methodIndex(method);
    if (index < 0) throw std::invalid_argument("unknown HTTP method " + std::string(method));
    detail::Chain& chain = impl_->chain;
    auto addOne = [&](int m, std::vector<Step> s) {
        Entry& e = chain.entries.emplace_back();
        e.route = true;
        e.method = m;
        e.path = normalizeRegistered(path, true);
        e.hasParams = e.path.find("/:") != std::string::npos;
        e.steps = entrySteps(std::move(s));
        chain.lists[m].push_back(&e);
    };
    if (method == "GET") addOne(methodIndex("HEAD"), steps);
    // HEAD's copy is added first only so that `steps` can then be moved; the lists of the
    // two methods are separate, so the order between them does not matter.
    addOne(index, std::move(steps));
}

// The Group keeps a reference to this App, so the App must outlive it.
Group App::group(std::string_view prefix, std::vector<Step> steps) {
    if (!steps.empty()) use(prefix, std::move(steps));
    return Group(*this, std::string(prefix));
}

// Reads the lists without a lock, so registration must be finished before requests run. The walk
// state is reset here for the new request.
boost::asio::awaitable<void> App::dispatch(Context& c) const {
    Context::Walk& w = c.walk_;
    w.method = methodIndex(c.method_);
    w.nextEntry = 0;
    w.entry = nullptr;
    w.nextStep = 0;
    w.routeMatched = false;
    if (w.method < 0) {
        w.chain = nullptr;
        c.fail({400, "Invalid http method"});
        return finished();
    }
    w.chain = &impl_->chain;
    normalizePath(w.normalizedPath, c.path_);
    return c.next();
}

void Group::get(std::string_view path, std::vector<Step> steps) {
    app_.add("GET", joinPaths(prefix_, path), std::move(steps));
}
void Group::post(std::string_view path, std::vector<Step> steps) {
    app_.add("POST", joinPaths(prefix_, path), std::move(steps));
}
void Group::put(std::string_view path, std::vector<Step> steps) {
    app_.add("PUT", joinPaths(prefix_, path), std::move(steps));
}
void Group::del(std::string_view path, std::vector<Step> steps) {
    app_.add("DELETE", joinPaths(prefix_, path), std::move(steps));
}

Group Group::group(std::string_view prefix, std::vector<Step> steps) {
    // Registered with the app under the joined prefix, so nesting "v1" in "/api" yields a group at
    // "/api/v1".
    return app_.group(joinPaths(prefix_, prefix), std::move(steps));
}

}  // namespace http
