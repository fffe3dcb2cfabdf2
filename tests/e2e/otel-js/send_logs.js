// Emits four log records (severity as text, as number only, or none; a text and a map body;
// attributes; one inside a span) in one export and prints what the server accepted.
// Arguments: see client.js.
'use strict';

const crypto = require('crypto');
const { ROOT_CONTEXT, trace, TraceFlags } = require('@opentelemetry/api');
const { SeverityNumber } = require('@opentelemetry/api-logs');
const { LoggerProvider, BatchLogRecordProcessor } = require('@opentelemetry/sdk-logs');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { setUp, RecordingExporter, nanos, finish, run } = require('./client');

const { serviceName, exporterPackage, exporterOptions } = setUp('logs', 'logs');

run(async () => {
    const exporter = new RecordingExporter(new exporterPackage.OTLPLogExporter(exporterOptions));
    const provider = new LoggerProvider({
        resource: resourceFromAttributes({
            'service.name': serviceName, 'host.name': 'js-host', 'container.id': 'ctr-0042',
        }),
        processors: [new BatchLogRecordProcessor(exporter)],
    });
    const logger = provider.getLogger('e2e-logger', '4.5.6');
    const inSpan = trace.setSpanContext(ROOT_CONTEXT, {
        traceId: crypto.randomBytes(16).toString('hex'),
        spanId: crypto.randomBytes(8).toString('hex'),
        traceFlags: TraceFlags.SAMPLED,
    });

    logger.emit({
        severityNumber: SeverityNumber.INFO, severityText: 'Notice', body: 'user signed in',
        attributes: { 'user.id': 'u-17', attempt: 2 }, timestamp: new Date('2024-05-06T07:08:09.123Z'),
    });
    logger.emit({
        severityNumber: SeverityNumber.ERROR2,
        body: { event: 'payment failed', order: { id: 42, items: ['book', 'pen'] }, retry: true },
        attributes: { 'payment.provider': 'acme' },
    });
    logger.emit({ severityNumber: SeverityNumber.WARN, body: 'card declined', context: inSpan });
    logger.emit({ body: 'plain line' });

    await provider.forceFlush();
    await provider.shutdown();

    finish(exporter, {
        logs: exporter.exported.flat().map((r) => ({
            body: r.body,
            time: nanos(r.hrTime),
            traceId: r.spanContext ? r.spanContext.traceId : '',
            spanId: r.spanContext ? r.spanContext.spanId : '',
        })),
    });
});
