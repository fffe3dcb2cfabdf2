// Sends one small trace (four spans, one export each) and prints the IDs and names of the
// spans the server accepted. Arguments: see client.js.
'use strict';

const { context, trace, SpanKind, SpanStatusCode } = require('@opentelemetry/api');
const { BasicTracerProvider, SimpleSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { setUp, RecordingExporter, finish, run } = require('./client');

const { serviceName, exporterPackage, exporterOptions } = setUp('trace', 'traces');

run(async () => {
    const exporter = new RecordingExporter(new exporterPackage.OTLPTraceExporter(exporterOptions));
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

    finish(exporter, {
        spans: exporter.exported.flat().map((s) => ({
            name: s.name,
            traceId: s.spanContext().traceId,
            spanId: s.spanContext().spanId,
            parentSpanId: s.parentSpanContext ? s.parentSpanContext.spanId : '',
        })),
    });
});
