// The OTLP/HTTP trace receiver: POST /v1/traces with a JSON-encoded export request, each
// span converted and stored as a row of table spans.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "db/database.h"
#include "http/context.h"

namespace otel {

class OTLPReceiver {
  public:
    explicit OTLPReceiver(db::Database& db) : db_(db) {}

    boost::asio::awaitable<void> HandleTraces(http::Context& c);

  private:
    db::Database& db_;
};

}  // namespace otel
