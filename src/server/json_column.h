// Reading JSON columns (jsonb, or JSON built by the statement) into values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/result.h"
#include "json/value.h"

namespace server {

// The column's object. NULL or a JSON value that is no object gives none; false when the
// text is no JSON (the row is unreadable).
bool readJsonObject(const db::Result& r, int row, int col, std::optional<json::Object>& out);

// The column's JSON list of texts; false when it is NULL, no list or holds anything else.
bool readJsonTexts(const db::Result& r, int row, int col, std::vector<std::string>& out);

}  // namespace server
