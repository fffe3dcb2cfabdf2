// The request context: header, query, parameter and local lookups, and the response helpers.
#include "http/context.h"

#include <algorithm>

#include "base/unicode.h"
#include "http/text.h"
#include "json/writer.h"

namespace http {

namespace {

// Lookups are linear scans over small vectors of pairs, and an absent name yields an empty view,
// an empty string or, for locals, null. The response helpers funnel into setHeader and setBody, so
// a later answer replaces an earlier one, spilled parts included. One Context serves successive
// requests of a connection: reset empties it between them, while releaseBody frees the body's
// memory.
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The view points into `headers` and lasts only until that entry changes. An absent header and one
// with an empty value look alike here; hasHeader tells them apart.
std::string_view firstValue(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return {};
}

}  // namespace

std::string_view Context::header(std::string_view name) const {
    return firstValue(requestHeaders_, name);
}

bool Context::hasHeader(std::string_view name) const {
    return std::any_of(requestHeaders_.begin(), requestHeaders_.end(),
                       [&](const Header& h) { return iequals(h.first, name); });
}

std::string Context::query(std::string_view name) const {
    std::string found;
    forEachPair(rawQuery_, [&](std::string_view key, std::string_view value) {
        // Only a key holding an escape or a plus pays for decoding: "a%62" is decoded and matches
        // "ab".
        bool same = key.find_first_of("%+") == std::string_view::npos
                        ? key == name
                        : percentDecode(key, true) == name;
        if (same) found = percentDecode(value, true);
        // False ends the walk at the first match; a later duplicate would otherwise overwrite
        // `found`.
        return !same;
    });
    // Must follow decoding, since an escape such as %FF only then becomes a stray byte.
    base::makeValidUTF8(found);
    return found;
}

std::string_view Context::param(std::string_view name) const {
    for (const auto& [key, value] : params_) {
        if (iequals(key, name)) return value;
    }
    return {};
}

void Context::setLocal(std::string_view key, std::string value) {
    for (auto& [k, v] : locals_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    locals_.emplace_back(std::string(key), std::move(value));
}

const std::string* Context::local(std::string_view key) const {
    for (const auto& [k, v] : locals_) {
        // Points into locals_, so adding another key later may reallocate the vector and leave it
        // dangling.
        if (k == key) return &v;
    }
    return nullptr;
}

void Context::setHeader(std::string_view name, std::string_view value) {
    auto same = [&](const Header& h) { return iequals(h.first, name); };
    auto first = std::find_if(responseHeaders_.begin(), responseHeaders_.end(), same);
    if (first == responseHeaders_.end()) {
        if (!value.empty()) responseHeaders_.emplace_back(std::string(name), std::string(value));
        return;
    }
    // The first occurrence keeps its place in the header order; later ones go.
    auto rest = std::remove_if(first + 1, responseHeaders_.end(), same);
    // Erasing behind `first` leaves that iterator valid for the step below. Setting X on A, X, B,
    // X leaves A, X, B.
    responseHeaders_.erase(rest, responseHeaders_.end());
    if (value.empty())
        responseHeaders_.erase(first);
    else
        first->second.assign(value);
}

void Context::addHeader(std::string_view name, std::string_view value) {
    responseHeaders_.emplace_back(std::string(name), std::string(value));
}

std::string_view Context::responseHeader(std::string_view name) const {
    return firstValue(responseHeaders_, name);
}

void Context::json(int status, const json::Value& v) { jsonText(status, json::write(v)); }

void Context::jsonText(int status, std::string text) {
    status_ = status;
    setHeader("Content-Type", "application/json");
    setBody(std::move(text));
}

void Context::jsonSpilled(int status, std::string head, base::SpillBuffer middle,
                          std::string tail) {
    // Comes first because its setBody drops any spill buffer and tail.
    jsonText(status, std::move(head));
    responseSpill_.emplace(std::move(middle));
    responseTail_ = std::move(tail);
}

void Context::text(int status, std::string body) {
    status_ = status;
    setHeader("Content-Type", kPlainText);
    setBody(std::move(body));
}

void Context::reset() {
    method_.clear();
    path_.clear();
    rawQuery_.clear();
    requestHeaders_.clear();
    body_.clear();
    headRequest_ = false;
    bodyReader_ = nullptr;
    abandoned_ = false;
    params_.clear();
    locals_.clear();
    status_ = 200;
    responseHeaders_.clear();
    responseBody_.clear();
    dropSpilledBody();
    error_.reset();
    walk_.chain = nullptr;
    walk_.entry = nullptr;
}

// Swapping with a temporary gives the allocation up, where clear() would keep the capacity.
void Context::releaseBody() { std::string().swap(body_); }

}  // namespace http
