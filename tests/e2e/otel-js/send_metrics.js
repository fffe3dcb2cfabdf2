// Records a counter, an up-down counter, a histogram with explicit buckets and an observable
// gauge, exports them once (cumulative) and prints the data points the server accepted.
// Arguments: see client.js.
'use strict';

const { ValueType } = require('@opentelemetry/api');
const {
    MeterProvider, PeriodicExportingMetricReader, DataPointType,
} = require('@opentelemetry/sdk-metrics');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { setUp, RecordingExporter, nanos, finish, run } = require('./client');

const { serviceName, exporterPackage, exporterOptions } = setUp('metrics', 'metrics');

run(async () => {
    const exporter = new RecordingExporter(
        new exporterPackage.OTLPMetricExporter(exporterOptions));
    // The interval never elapses: the only export is the one made at shutdown.
    const reader = new PeriodicExportingMetricReader({ exporter, exportIntervalMillis: 600000 });
    const provider = new MeterProvider({
        resource: resourceFromAttributes({ 'service.name': serviceName, 'host.name': 'js-host' }),
        readers: [reader],
    });
    const meter = provider.getMeter('e2e-meter', '7.8.9');

    const orders = meter.createCounter('orders.placed', { valueType: ValueType.INT });
    orders.add(1, { route: '/checkout', 'http.status_code': 200 });
    orders.add(2, { route: '/checkout', 'http.status_code': 200 });
    orders.add(4, { route: '/cart', 'http.status_code': 200 });

    const queue = meter.createUpDownCounter('queue.depth');
    queue.add(5, { queue: 'emails' });
    queue.add(-1.5, { queue: 'emails' });

    const duration = meter.createHistogram('request.duration', {
        advice: { explicitBucketBoundaries: [0.5, 10, 100] },
    });
    for (const ms of [0.25, 7, 8, 60, 500]) duration.record(ms, { route: '/checkout' });

    meter.createObservableGauge('memory.used')
        .addCallback((result) => result.observe(123.5, { pool: 'heap' }));

    await provider.shutdown();

    finish(exporter, {
        metrics: exporter.exported.flatMap((batch) => batch.scopeMetrics)
            .flatMap((scope) => scope.metrics)
            .map((m) => ({
                name: m.descriptor.name,
                type: DataPointType[m.dataPointType],
                points: m.dataPoints.map((p) => ({
                    attributes: p.attributes, value: p.value, time: nanos(p.endTime),
                })),
            })),
    });
});
