// The query and fleet handlers' answer to a statement that could not run: 500 with the
// database client's own text; 503 when the database did not answer in time, which a client
// may simply try again.
#pragma once

#include "db/result.h"
#include "http/context.h"
#include "json/value.h"

namespace server {

inline void answerDatabaseError(http::Context& c, const db::Result& r) {
    if (r.timedOut()) {
        c.setHeader("Retry-After", "5");
        return c.json(503, json::object({{"error", "Database timeout"}}));
    }
    c.json(500, json::object({{"error", r.error()}}));
}

}  // namespace server
