// Decoding speed of OTLP protobuf trace exports: an export shaped like an instrumented HTTP
// service's batch (100 spans in 10 resources, 5 attributes per span, an exception event on
// every fourth span), reported in bytes of protobuf read per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <protozero/pbf_writer.hpp>
#include <string>

#include "otel/otlp_proto.h"

namespace {

using protozero::pbf_writer;

// Deterministic IDs: the bytes only need to look random.
struct IDSource {
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    // Steps a linear congruential generator and takes up to eight bytes from each state, lowest
    // byte first, so a 16-byte ID uses two steps and an 8-byte ID one. The state starts from a
    // constant and carries on between calls, so the same sequence of calls gives the same IDs on
    // each run.
    std::string next(size_t size) {
        std::string out;
        while (out.size() < size) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            for (int i = 0; i < 8 && out.size() < size; ++i) {
                out.push_back(static_cast<char>(state >> (8 * i)));
            }
        }
        return out;
    }
};

// Writes one key-value message under `tag`: the key in field 1 and, in field 2, a nested value
// message whose field 1 is the string. `any` is declared after `kv` and so destroyed first, which
// settles the inner length before the outer one.
void addText(pbf_writer& attributes, uint32_t tag, std::string_view key, std::string_view value) {
    pbf_writer kv{attributes, tag};
    kv.add_string(1, key);
    pbf_writer any{kv, 2};
    any.add_string(1, value);
}

void addInt(pbf_writer& attributes, uint32_t tag, std::string_view key, int64_t value) {
    pbf_writer kv{attributes, tag};
    kv.add_string(1, key);
    pbf_writer any{kv, 2};
    // Integers go into field 3 of the value message, where addText puts strings into field 1.
    any.add_int64(3, value);
}

std::string traceExport(int resources, int spansPerResource) {
    IDSource ids;
    std::string out;
    pbf_writer request{out};
    uint64_t start = 1700000000000000000ULL;
    for (int r = 0; r < resources; ++r) {
        pbf_writer resourceSpans{request, 1};
        {
            // The block matters: a submessage gets its length when its writer is destroyed, and
            // the parent must not take another field while it is open. The scope and event writers
            // below are enclosed for the same reason.
            pbf_writer resource{resourceSpans, 1};
            addText(resource, 1, "service.name", "checkout-" + std::to_string(r));
            addText(resource, 1, "service.version", "1.4.2");
            addText(resource, 1, "host.name", "ip-10-0-3-" + std::to_string(17 + r) + ".internal");
            addText(resource, 1, "telemetry.sdk.language", "go");
            addText(resource, 1, "telemetry.sdk.name", "opentelemetry");
            addText(resource, 1, "telemetry.sdk.version", "1.21.0");
            addInt(resource, 1, "process.pid", 4100 + r);
        }
        pbf_writer scopeSpans{resourceSpans, 2};
        {
            pbf_writer scope{scopeSpans, 1};
            scope.add_string(1, "go.opentelemetry.io/contrib/instrumentation/net/http/otelhttp");
            scope.add_string(2, "0.46.1");
        }
        const std::string traceID = ids.next(16);
        const std::string rootID = ids.next(8);
        for (int s = 0; s < spansPerResource; ++s) {
            pbf_writer span{scopeSpans, 2};
            span.add_bytes(1, traceID);
            // Span 0 takes the ID drawn before the loop, so the later spans can name it as their
            // parent in field 4. The tree is therefore one level deep.
            span.add_bytes(2, s == 0 ? rootID : ids.next(8));
            if (s > 0) span.add_bytes(4, rootID);
            span.add_string(5, s == 0 ? "GET /api/v1/orders/{id}" : "SELECT orders");
            span.add_enum(6, s == 0 ? 2 : 3);
            span.add_fixed64(7, start);
            span.add_fixed64(8, start + 1250000 + 1000 * static_cast<uint64_t>(s));
            addText(span, 9, "http.method", "GET");
            addText(span, 9, "http.route", "/api/v1/orders/{id}");
            addInt(span, 9, "http.status_code", s % 4 == 3 ? 504 : 200);
            addText(span, 9, "net.peer.name", "orders-db.internal");
            addText(span, 9, "user_agent.original", "Mozilla/5.0 (X11; Linux x86_64)");
            // With ten spans per resource this holds for s = 3 and s = 7, the same spans that were
            // given status code 504 above.
            if (s % 4 == 3) {
                {
                    pbf_writer event{span, 11};
                    event.add_fixed64(1, start + 1000000);
                    event.add_string(2, "exception");
                    addText(event, 3, "exception.type", "TimeoutError");
                    addText(event, 3, "exception.message", "upstream request timed out after 30s");
                }
                pbf_writer status{span, 15};
                status.add_string(2, "upstream timeout");
                status.add_enum(3, 2);
            }
            // Not reset between resources, so span starts keep rising by 5 ms through the whole
            // export.
            start += 5000000;
        }
    }
    return out;
}

void BM_DecodeTraceExport(benchmark::State& state) {
    const std::string bytes = traceExport(10, 10);
    for (auto _ : state) {
        // A new message each round keeps fields of the previous decode out of this one; its
        // construction and destruction count towards the measured time. The input is built once,
        // before the loop.
        otel::ExportTraceServiceRequest request;
        const json::DecodeError err = otel::decodeProto(bytes, request);
        if (err) {
            state.SkipWithError(err->c_str());
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    // 100 is the 10 x 10 spans requested from traceExport above, so the two must change together.
    state.counters["spans/s"] = benchmark::Counter(100.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.counters["export_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeTraceExport);

}  // namespace

BENCHMARK_MAIN();
