// Assembly of the statements whose filters are optional.
#include "server/query_statements.h"

namespace server {

AssembledStatement logSearchStatement(const LogSearch& search) {
    StatementBuilder b(
        search.withAttributes
            ? "SELECT timestamp, service, host, level, message, source, container_id, "
              "attributes \n\t\t\tFROM logs WHERE timestamp >= $1 AND timestamp <= $2"
            : "SELECT timestamp, service, host, level, message, source, container_id \n\t\t\t"
              "FROM logs WHERE timestamp >= $1 AND timestamp <= $2",
        {db::Param::timestamptz(search.from), db::Param::timestamptz(search.to)});
    if (!search.service.empty()) b.bind(" AND service = ", db::Param::text(search.service));
    if (!search.level.empty()) b.bind(" AND level = ", db::Param::text(search.level));
    // The fragment goes in unescaped: % and _ in it keep their pattern meaning.
    if (!search.q.empty()) b.bind(" AND message ILIKE ", db::Param::text("%" + search.q + "%"));
    b.bind(" ORDER BY timestamp DESC LIMIT ", db::Param::int64(search.limit));
    return std::move(b).done();
}

AssembledStatement traceSearchStatement(const TraceSearch& search) {
    StatementBuilder b(
        "SELECT DISTINCT trace_id, service, operation, MIN(start_time), MAX(duration_ns)\n\t\t\t"
        "FROM spans WHERE start_time >= $1 AND start_time <= $2",
        {db::Param::timestamptz(search.from), db::Param::timestamptz(search.to)});
    if (!search.service.empty()) b.bind(" AND service = ", db::Param::text(search.service));
    b.bind(" GROUP BY trace_id, service, operation ORDER BY MIN(start_time) DESC LIMIT ",
           db::Param::int64(search.limit));
    return std::move(b).done();
}

AssembledStatement alertListStatement(const std::string& status, int64_t limit) {
    AssembledStatement s;
    s.sql =
        "SELECT id, name, severity, service, host, message, status, fired_at, resolved_at "
        "FROM alerts";
    if (!status.empty()) {
        s.sql += " WHERE status = $1";
        s.params.push_back(db::Param::text(status));
    }
    s.sql += " ORDER BY fired_at DESC LIMIT ";
    s.sql += std::to_string(limit);
    return s;
}

}  // namespace server
