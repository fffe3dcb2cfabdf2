// What the senders share: their command line, the exporter settings it gives, a wrapper that
// records each export's outcome, the capture of the SDK's warnings and the one JSON line each
// sender prints.
//
//   node send_<signal>.js <base url> <api key> <service name> [json|protobuf] [none|gzip]
'use strict';

const util = require('util');
const { diag, DiagLogLevel } = require('@opentelemetry/api');

// OTLP/HTTP JSON comes from the *-otlp-http exporters, protobuf from the *-otlp-proto ones.
const EXPORTER_FLAVOURS = { json: 'http', protobuf: 'proto' };
const COMPRESSIONS = ['none', 'gzip'];

const warnings = [];

// Everything the SDK reports at WARN or above, through its diagnostic logger or the console.
function captureWarnings() {
    const record = (source) => (...args) => warnings.push(source + ': ' + util.format(...args));
    const ignore = () => {};
    diag.setLogger({
        error: record('error'), warn: record('warn'), info: ignore, debug: ignore, verbose: ignore,
    }, DiagLogLevel.WARN);
    console.warn = record('console.warn');
    console.error = record('console.error');
}

// Parses the command line and starts capturing warnings. `kind` names the exporter packages
// (trace, logs, metrics) and `path` the endpoint (traces, logs, metrics).
function setUp(kind, path) {
    const [baseUrl, apiKey, serviceName, encoding = 'json', compression = 'none'] =
        process.argv.slice(2);
    if (!baseUrl || !apiKey || !serviceName || !(encoding in EXPORTER_FLAVOURS) ||
        !COMPRESSIONS.includes(compression)) {
        process.stderr.write('usage: node ' + process.argv[1] +
            ' <base url> <api key> <service name> [json|protobuf] [none|gzip]\n');
        process.exit(2);
    }
    captureWarnings();
    return {
        serviceName,
        exporterPackage: require(`@opentelemetry/exporter-${kind}-otlp-${EXPORTER_FLAVOURS[encoding]}`),
        exporterOptions: {
            url: baseUrl + '/v1/' + path,
            headers: { Authorization: 'Bearer ' + apiKey },
            compression,
        },
    };
}

// Wraps a real exporter to learn the outcome of each export, which the SDK otherwise only
// reports through its diagnostic logger. `exported` holds the batches that were accepted.
class RecordingExporter {
    constructor(inner) {
        this.inner = inner;
        this.results = [];
        this.exported = [];
        // The metric reader asks the exporter which temporality and aggregation it wants.
        for (const name of ['selectAggregationTemporality', 'selectAggregation']) {
            if (typeof inner[name] === 'function') this[name] = inner[name].bind(inner);
        }
    }
    export(batch, done) {
        this.inner.export(batch, (result) => {
            this.results.push(result);
            if (result.code === 0) this.exported.push(batch);
            done(result);
        });
    }
    shutdown() { return this.inner.shutdown(); }
    forceFlush() { return this.inner.forceFlush ? this.inner.forceFlush() : Promise.resolve(); }
}

// An SDK time ([seconds, nanoseconds]) as decimal nanoseconds since the epoch.
function nanos([seconds, nanoseconds]) {
    return String(BigInt(seconds) * 1000000000n + BigInt(nanoseconds));
}

// Prints what was exported, the outcome of every export and the captured warnings as one
// JSON line, then exits: 0 when at least one export happened and none failed.
function finish(exporter, exported) {
    const results = exporter.results.map((r) => (r.code === 0 ? 'success' : 'failed: ' + r.error));
    process.stdout.write(JSON.stringify({ ...exported, results, warnings }) + '\n');
    process.exit(results.length > 0 && results.every((r) => r === 'success') ? 0 : 1);
}

function run(main) {
    main().catch((err) => {
        process.stderr.write(String((err && err.stack) || err) + '\n');
        process.exit(2);
    });
}

module.exports = { setUp, RecordingExporter, nanos, finish, run };
