// What happened to the rows of one ingested batch, told apart the way callers need it: rows
// the database refused one by one are logged and skipped, while a database that could not be
// reached at all means the whole batch must be sent again.
#pragma once

#include <cstddef>
#include <vector>

#include "base/log.h"
#include "db/result.h"

namespace server {

struct WriteOutcome {
    size_t saved = 0;
    bool unreachable = false;
};

// Logs "<prefix><error>" for every refused row and once for an unreachable database (every
// row would carry the same connection error).
inline WriteOutcome reportWrite(const std::vector<db::Result>& results, const char* prefix) {
    WriteOutcome outcome;
    for (const db::Result& r : results) {
        if (r.ok()) {
            ++outcome.saved;
        } else if (!r.unreachable()) {
            base::log::printf("%s%s", prefix, r.error().c_str());
        } else if (!outcome.unreachable) {
            outcome.unreachable = true;
            base::log::printf("%s%s", prefix, r.error().c_str());
        }
    }
    return outcome;
}

}  // namespace server
