// The keyed asynchronous mutex. A waiter is the completion handler of the suspended
// coroutine; handing the key over posts that handler to the waiter's own executor, so each
// caller resumes on its own reactor thread, never on the thread that released the key.
#include "auth/keyed_mutex.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace auth {

namespace {

template <class Handler>
struct QueuedHandler final : KeyedMutex::Waiter {
    explicit QueuedHandler(Handler h)
        : handler(std::move(h)),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}

    void resume() override {
        auto executor = work.get_executor();
        boost::asio::post(executor, std::move(handler));
        work.reset();
    }

    Handler handler;
    // Keeps the waiter's reactor running while it waits.
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
};

}  // namespace

KeyedMutex::Guard& KeyedMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        owner_ = other.owner_;
        key_ = std::move(other.key_);
        other.owner_ = nullptr;
    }
    return *this;
}

void KeyedMutex::Guard::unlock() {
    if (owner_ == nullptr) return;
    KeyedMutex* owner = owner_;
    owner_ = nullptr;
    owner->unlock(key_);
}

boost::asio::awaitable<KeyedMutex::Guard> KeyedMutex::lock(std::string key) {
    if (!tryLock(key)) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
            [this, &key](auto handler) {
                std::unique_ptr<Waiter> waiter =
                    std::make_unique<QueuedHandler<decltype(handler)>>(std::move(handler));
                // The holder may have left between tryLock and here.
                if (lockOrEnqueue(key, waiter)) waiter->resume();
            },
            boost::asio::use_awaitable);
    }
    co_return Guard(this, std::move(key));
}

size_t KeyedMutex::heldKeys() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

bool KeyedMutex::tryLock(const std::string& key) {
    std::lock_guard lock(mutex_);
    return held_.try_emplace(key).second;
}

bool KeyedMutex::lockOrEnqueue(const std::string& key, std::unique_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = held_.try_emplace(key);
    if (!inserted) it->second.push_back(std::move(waiter));
    return inserted;
}

void KeyedMutex::unlock(const std::string& key) {
    std::unique_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(key);
        if (it == held_.end()) return;
        if (it->second.empty()) {
            held_.erase(it);
        } else {
            // The key passes straight to the next waiter and stays held.
            next = std::move(it->second.front());
            it->second.pop_front();
        }
    }
    if (next) next->resume();
}

}  // namespace auth
