// The OTLP/HTTP receivers: POST /v1/traces, /v1/logs and /v1/metrics with an export request
// in protobuf or JSON, each item converted and stored as a row of table spans, logs or
// metrics through the shared batch writer, and answered in the request's encoding.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "db/database.h"
#include "http/context.h"

namespace otel {

class OTLPReceiver {
  public:
    explicit OTLPReceiver(db::Database& db) : db_(db) {}

    boost::asio::awaitable<void> HandleTraces(http::Context& c);
    boost::asio::awaitable<void> HandleLogs(http::Context& c);
    boost::asio::awaitable<void> HandleMetrics(http::Context& c);

  private:
    db::Database& db_;
};

}  // namespace otel
