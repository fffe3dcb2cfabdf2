// The background task that gives freed memory back to the system once a minute.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/background.h"

namespace server {

// Runs until `ctx` is cancelled.
boost::asio::awaitable<void> trimMemoryPeriodically(BackgroundContext& ctx);

}  // namespace server
