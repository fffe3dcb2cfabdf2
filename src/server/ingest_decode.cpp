// The JSON decoders of the ingestion batches, instantiated once for the whole server.
#include "json/reader.h"
#include "server/ingest_batches.h"

template json::DecodeError json::decode<server::MetricBatch>(std::string_view,
                                                             server::MetricBatch&);
template json::DecodeError json::decode<server::LogBatch>(std::string_view, server::LogBatch&);
template json::DecodeError json::decode<server::SpanBatch>(std::string_view, server::SpanBatch&);
