// The HTTP application: the ordered chain of prefix entries and route entries per method,
// groups, and dispatch with the 404 "Cannot ..." and 405 + Allow rules. Path matching is
// case-insensitive and ignores trailing '/'; ":name" segments capture one or more
// characters up to the next '/'.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace http {

// The nine recognised methods, in the order an Allow header lists them.
inline constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};

class App;

class Group {
  public:
    Group(App& app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
    void get(std::string_view path, std::vector<Step> steps);
    void post(std::string_view path, std::vector<Step> steps);
    void put(std::string_view path, std::vector<Step> steps);
    void del(std::string_view path, std::vector<Step> steps);
    // A nested group; with steps it registers a prefix entry at its full prefix.
    Group group(std::string_view prefix, std::vector<Step> steps = {});

  private:
    App& app_;
    std::string prefix_;
};

class App {
  public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // A prefix entry for all nine methods; prefix "/" matches every request.
    void use(std::string_view prefix, std::vector<Step> steps);
    void use(std::vector<Step> steps) { use("/", std::move(steps)); }
    // A route entry; GET routes are registered for HEAD as well.
    void add(std::string_view method, std::string_view path, std::vector<Step> steps);
    void get(std::string_view path, std::vector<Step> steps) { add("GET", path, std::move(steps)); }
    void post(std::string_view path, std::vector<Step> steps) {
        add("POST", path, std::move(steps));
    }
    void put(std::string_view path, std::vector<Step> steps) { add("PUT", path, std::move(steps)); }
    void del(std::string_view path, std::vector<Step> steps) {
        add("DELETE", path, std::move(steps));
    }
    // With steps, registers a prefix entry at `prefix` (trailing '/' dropped).
    Group group(std::string_view prefix, std::vector<Step> steps = {});

    // Runs the chain for the request in `c`. Errors (404, 405, errors of steps) are left in
    // c.pendingError() for the caller; exceptions thrown by steps propagate. With
    // c.bodyReader_ set, the body is read before the first step that is not a head step.
    boost::asio::awaitable<void> dispatch(Context& c) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
