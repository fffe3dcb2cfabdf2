// The query and fleet handlers' answer to a statement that could not run: 500 with the
// database client's own text.
#pragma once

#include "db/result.h"
#include "http/context.h"
#include "json/value.h"

namespace server {

inline void answerDatabaseError(http::Context& c, const db::Result& r) {
    c.json(500, json::object({{"error", r.error()}}));
}

}  // namespace server
