// Sends one small trace to the server through the OpenTelemetry SDK's OTLP/HTTP JSON exporter
// and prints, as one JSON line, the IDs and names of the spans it exported.
//
//   node send_spans.js <base url> <api key> <service name> [none|gzip]
//
// Exits non-zero when the exporter reports that the export failed.
'use strict';

const { context, trace, SpanKind, SpanStatusCode } = require('@opentelemetry/api');
const { BasicTracerProvider, SimpleSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-http');
const { resourceFromAttributes } = require('@opentelemetry/resources');

const [baseUrl, apiKey, serviceName, compression = 'none'] = process.argv.slice(2);

// Wraps the real exporter to learn the outcome of each export, which the SDK otherwise only
// reports through its diagnostic logger.
class RecordingExporter {
    constructor(inner) {
        this.inner = inner;
        this.results = [];
        this.exported = [];
    }
    export(spans, done) {
        this.inner.export(spans, (result) => {
            this.results.push(result);
            if (result.code === 0) this.exported.push(...spans);
            done(result);
        });
    }
    shutdown() { return this.inner.shutdown(); }
    forceFlush() { return this.inner.forceFlush ? this.inner.forceFlush() : Promise.resolve(); }
}

async function main() {
    const exporter = new RecordingExporter(new OTLPTraceExporter({
        url: baseUrl + '/v1/traces',
        headers: { Authorization: 'Bearer ' + apiKey },
        compression,
        timeoutMillis: 10000,
    }));
    const provider = new BasicTracerProvider({
        resource: resourceFromAttributes({ 'service.name': serviceName, 'host.name': 'js-host' }),
        spanProcessors: [new SimpleSpanProcessor(exporter)],
    });
    const tracer = provider.getTracer('e2e-tracer', '1.2.3');

    // No context manager is registered, so parents are passed explicitly.
    const root = tracer.startSpan('GET /checkout', {
        kind: SpanKind.SERVER,
        attributes: { 'http.method': 'GET', 'http.status_code': 200, retried: false },
    });
    const rootCtx = trace.setSpan(context.active(), root);
    const child = tracer.startSpan('load cart', { kind: SpanKind.INTERNAL }, rootCtx);
    child.addEvent('cache miss', { 'cache.key': 'cart:42' });
    const childCtx = trace.setSpan(rootCtx, child);
    const db = tracer.startSpan('SELECT carts', {
        kind: SpanKind.CLIENT,
        attributes: { 'db.rows': 2.5, tags: ['a', 'b'] },
    }, childCtx);
    db.setStatus({ code: SpanStatusCode.ERROR, message: 'timeout' });
    db.end();
    child.end();
    const producer = tracer.startSpan('publish order', { kind: SpanKind.PRODUCER }, rootCtx);
    producer.setStatus({ code: SpanStatusCode.OK });
    producer.end();
    root.end();

    await provider.forceFlush();
    await provider.shutdown();

    const failed = exporter.results.filter((r) => r.code !== 0);
    const spans = exporter.exported.map((s) => ({
        name: s.name,
        traceId: s.spanContext().traceId,
        spanId: s.spanContext().spanId,
        parentSpanId: s.parentSpanContext ? s.parentSpanContext.spanId : '',
    }));
    process.stdout.write(JSON.stringify({
        spans,
        errors: failed.map((r) => String(r.error)),
    }) + '\n');
    process.exit(failed.length === 0 && spans.length === 4 ? 0 : 1);
}

main().catch((err) => {
    process.stderr.write(String(err && err.stack || err) + '\n');
    process.exit(2);
});
