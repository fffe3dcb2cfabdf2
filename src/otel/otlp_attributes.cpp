// Attribute lists of OTLP log records and data points as objects and as texts.
#include "otel/otlp_attributes.h"

#include "json/writer.h"

namespace otel {

std::optional<json::Object> attributeObject(const std::vector<Attribute>& attributes) {
    if (attributes.empty()) return std::nullopt;
    json::Object out;
    for (const Attribute& a : attributes) out.insert_or_assign(a.Key, a.Value.value);
    return out;
}

std::map<std::string, std::string> attributeTexts(const std::vector<Attribute>& attributes) {
    std::map<std::string, std::string> out;
    for (const Attribute& a : attributes) out.insert_or_assign(a.Key, plainText(a.Value.value));
    return out;
}

std::string plainText(const json::Value& value) {
    if (value.is<std::string>()) return value.as<std::string>();
    if (value.isNull()) return {};
    return json::write(value);
}

}  // namespace otel
