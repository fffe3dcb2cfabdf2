// The background context: a cancelled flag plus the timers tasks sleep on, all owned by one
// reactor; cancel() may come from any thread and is carried onto that reactor.
#include "server/background.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

namespace server {

struct BackgroundContext::Impl {
    explicit Impl(boost::asio::io_context& r) : reactor(r) {}
    boost::asio::io_context& reactor;
    std::atomic<bool> cancelled{false};
    std::list<boost::asio::steady_timer*> sleepers;  // touched on the reactor only
};

BackgroundContext::BackgroundContext(boost::asio::io_context& reactor)
    : impl_(std::make_shared<Impl>(reactor)) {}

BackgroundContext::~BackgroundContext() = default;

void BackgroundContext::cancel() {
    if (impl_->cancelled.exchange(true)) return;
    boost::asio::post(impl_->reactor, [impl = impl_] {
        for (auto* timer : impl->sleepers) timer->cancel();
    });
}

bool BackgroundContext::cancelled() const { return impl_->cancelled.load(); }

boost::asio::awaitable<bool> BackgroundContext::sleepFor(std::chrono::steady_clock::duration d) {
    std::shared_ptr<Impl> impl = impl_;
    if (impl->cancelled) co_return false;
    boost::asio::steady_timer timer(impl->reactor, d);
    auto it = impl->sleepers.insert(impl->sleepers.end(), &timer);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    impl->sleepers.erase(it);
    co_return !impl->cancelled;
}

}  // namespace server
