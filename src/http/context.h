// The request context every step and handler sees: the request (method, path, query,
// headers, body), the response being built, request locals, path parameters and `next`.
// No framework headers leak through here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/spill_buffer.h"
#include "json/decode.h"
#include "json/value.h"

namespace http {

class Context;

// A step of the chain: answers the request itself or co_awaits c.next().
using Step = std::function<boost::asio::awaitable<void>(Context&)>;

namespace detail {
// The mark headStep puts on a step; App takes it off when the step is registered.
struct HeadStep {
    Step step;
    boost::asio::awaitable<void> operator()(Context& c) const { return step(c); }
};
}  // namespace detail

// Marks a step that looks only at the request head (method, path, query, headers) and at the
// locals earlier steps set. The chain starts as soon as the head has arrived and reads the
// body just before the first step that is not so marked; a request answered by head steps
// alone is answered without its body ever being read.
inline Step headStep(Step step) { return detail::HeadStep{std::move(step)}; }

// Where the chain gets a body that had not arrived when the chain started (the connection).
class BodyReader {
  public:
    // Reads the whole body into c.body_. False when it cannot be had (too large, too slow,
    // no room, client gone): the reader's owner then answers the request itself, and the
    // chain runs no further step.
    virtual boost::asio::awaitable<bool> readBody(Context& c) = 0;

  protected:
    ~BodyReader() = default;
};

// An error handed to the framework's error handler (status and plain-text body).
struct Error {
    int status = 500;
    std::string text;
};

using Header = std::pair<std::string, std::string>;

namespace detail {
struct Entry;
struct Chain;
}  // namespace detail

class Context {
  public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // --- request
    std::string_view method() const { return method_; }
    std::string_view path() const { return path_; }          // as received, no query string
    std::string_view rawQuery() const { return rawQuery_; }  // text after '?', undecoded
    // First value of the header, names matched without regard to case; empty when absent.
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    const std::vector<Header>& headers() const { return requestHeaders_; }
    // First occurrence of the query parameter, percent-decoded with '+' read as a blank, bytes
    // that are not UTF-8 read as U+FFFD (a value goes on into statements and answers, which
    // must be valid UTF-8); empty when absent.
    std::string query(std::string_view name) const;
    // Value of a ":name" segment of the matched route, as received.
    std::string_view param(std::string_view name) const;
    // The whole body; empty in head steps that run before the body is wanted (see headStep).
    const std::string& body() const { return body_; }

    // --- request locals (texts set by the authentication step)
    void setLocal(std::string_view key, std::string value);
    const std::string* local(std::string_view key) const;  // null when absent

    // --- response
    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }
    // Replaces every value of the header; an empty value removes it.
    void setHeader(std::string_view name, std::string_view value);
    void addHeader(std::string_view name, std::string_view value);
    std::string_view responseHeader(std::string_view name) const;
    const std::vector<Header>& responseHeaders() const { return responseHeaders_; }
    void setBody(std::string body) {
        responseBody_ = std::move(body);
        dropSpilledBody();
    }
    // The body's first part; with a spilled answer, the spill buffer and the tail follow.
    const std::string& responseBody() const { return responseBody_; }
    const base::SpillBuffer* responseSpill() const {
        return responseSpill_ ? &*responseSpill_ : nullptr;
    }
    const std::string& responseTail() const { return responseTail_; }
    size_t responseBodySize() const {
        return responseBody_.size() + (responseSpill_ ? responseSpill_->size() : 0) +
               responseTail_.size();
    }

    // Answers with status and the JSON encoding of `v` (Content-Type application/json).
    void json(int status, const json::Value& v);
    // Answers with an already encoded JSON text.
    void jsonText(int status, std::string text);
    // Answers with a plain-text body (text/plain; charset=utf-8).
    void text(int status, std::string body);
    // Answers with a JSON text made of `head`, the bytes of `middle` and `tail`, for answers
    // too large to hold in memory.
    void jsonSpilled(int status, std::string head, base::SpillBuffer middle, std::string tail);

    // Decodes the body into `out` by Content-Type (JSON, form, XML) after undoing any
    // Content-Encoding. On failure returns the error text ("Unprocessable Entity" when the
    // Content-Type is not one of those).
    template <class T>
    json::DecodeError decodeBody(T& out);

    // --- chain
    // Runs the following step of the chain.
    boost::asio::awaitable<void> next();
    // Hands an error to the framework's error handler (routing's 404 and 405 do this).
    void fail(Error e) { error_ = std::move(e); }
    std::optional<Error>& pendingError() { return error_; }

    // Set when the body could not be read: the chain stopped short, and the framework answers
    // the request with its own plain answer instead of the response built so far.
    bool abandoned() const { return abandoned_; }

    // Empties request and response for the next request of a connection; keeps capacity.
    void reset();
    // Frees the request body's memory (the connection does once the chain has ended, so that
    // no body outlives its request).
    void releaseBody();
    void dropSpilledBody() {
        responseSpill_.reset();
        responseTail_.clear();
    }

    // The framework fills these (tests may too, before App::dispatch).
    std::string method_;
    std::string path_;
    std::string rawQuery_;
    std::vector<Header> requestHeaders_;
    std::string body_;
    size_t bodyLimit_ = 52428800;  // bound for decompressed bodies
    bool headRequest_ = false;
    // Set while the body is still to be read; the chain calls it before the first step that
    // needs the body.
    BodyReader* bodyReader_ = nullptr;
    bool abandoned_ = false;

    std::vector<std::pair<std::string, std::string>> params_;
    std::vector<std::pair<std::string, std::string>> locals_;
    int status_ = 200;
    std::vector<Header> responseHeaders_;
    std::string responseBody_;
    std::optional<base::SpillBuffer> responseSpill_;
    std::string responseTail_;
    std::optional<Error> error_;

    // Where the walk through the chain stands (see App::dispatch).
    struct Walk {
        const detail::Chain* chain = nullptr;
        int method = -1;       // index into kMethods
        size_t nextEntry = 0;  // next entry of the method's list to test
        const detail::Entry* entry = nullptr;
        size_t nextStep = 0;  // next step of `entry`
        bool routeMatched = false;
        std::string normalizedPath;
    };
    Walk walk_;
};

// --- body decoding, used by Context::decodeBody

enum class BodyKind { kJson, kForm, kXml, kUnsupported };

// Content-Type dispatch of the request-body rules: lower-case, fold "a/b+json; x" into
// "a/json", cut at ';', then pick the decoder.
BodyKind bodyKindOf(std::string_view contentType);

// Undoes Content-Encoding (gzip, deflate, br/brotli), from the last coding listed to the first
// (a list names them in the order they were applied), never inflating beyond `limit` bytes.
// Returns the error text on failure.
std::optional<std::string> decompressBody(std::string_view contentEncoding, std::string& body,
                                          size_t limit);

// Form and XML decoding of described records (form fields and XML elements fill fields by
// key). Defined in body_decode.h.
template <class T>
json::DecodeError decodeForm(std::string_view body, bool multipart, std::string_view contentType,
                             T& out);
template <class T>
json::DecodeError decodeXml(std::string_view body, T& out);

// Picks the decoder from the Content-Type and leaves the decompressed body in `bytes`.
// Returns the error text on failure.
std::optional<std::string> prepareBody(Context& c, BodyKind& kind, std::string& bytes);

}  // namespace http

#include "http/body_decode.h"
