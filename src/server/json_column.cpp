// Reading JSON columns.
#include "server/json_column.h"

#include <utility>

#include "json/parse.h"

namespace server {

bool readJsonObject(const db::Result& r, int row, int col, std::optional<json::Object>& out) {
    // Success here, as for a non-object such as [1], leaves `out` as it was, so a caller must pass
    // it in empty to read it as "none".
    if (r.isNull(row, col)) return true;
    std::optional<json::Value> value = json::parse(r.text(row, col));
    if (!value) return false;
    if (value->is<json::Object>()) out = std::move(value->as<json::Object>());
    return true;
}

bool readJsonTexts(const db::Result& r, int row, int col, std::vector<std::string>& out) {
    if (r.isNull(row, col)) return false;
    std::optional<json::Value> value = json::parse(r.text(row, col));
    if (!value || !value->is<json::Array>()) return false;
    out.clear();
    for (json::Value& item : value->as<json::Array>()) {
        // A wrong item stops the loop midway: ["a", 1] returns false with "a" already in `out`, so
        // the contents count only when the result is true.
        if (!item.is<std::string>()) return false;
        out.push_back(std::move(item.as<std::string>()));
    }
    return true;
}

}  // namespace server
