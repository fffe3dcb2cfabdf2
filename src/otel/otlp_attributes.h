// Attribute lists of OTLP log records and data points turned into what the tables store.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "otel/otlp_values.h"

namespace otel {

// The attributes as one object, a repeated key keeping its last value; none for an empty list.
std::optional<json::Object> attributeObject(const std::vector<Attribute>& attributes);

// The attributes as texts (metric tags): each value by plainText.
std::map<std::string, std::string> attributeTexts(const std::vector<Attribute>& attributes);

// A text as it is, null as the empty text, anything else as its JSON text.
std::string plainText(const json::Value& value);

}  // namespace otel
