// Any bytes as a JSON text decoded by json::decode into a described record that holds every
// member type the reader knows (texts, numbers, booleans, instants, lists, maps, free-form
// objects and values, nested, optional and self-containing records, skipped and write-only
// members).
//
// Property: a record that decodes is written as JSON that decodes again to a record written
// the same way (apart from what fuzz::comparableJSON allows for).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/instant.h"
#include "fuzz_support.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

struct Item {
    std::string name;
    int64_t count = 0;
    double ratio = 0;
    std::vector<int64_t> sizes;
};

// A tree of any depth, as a value that holds a list of values.
struct Tree {
    std::string label;
    std::vector<Tree> children;
    std::unique_ptr<Tree> next;
};

struct Probe {
    std::string text;
    double number = 0;
    int64_t whole = 0;
    int32_t small = 0;
    bool flag = false;
    base::Instant at;
    std::optional<base::Instant> maybeAt;
    std::vector<std::string> words;
    std::vector<Item> items;
    std::optional<std::map<std::string, std::string>> tags;
    std::optional<json::Object> attributes;
    json::Value any;
    Item nested;
    std::optional<Item> extra;
    std::unique_ptr<Tree> tree;
    std::string omitted;
    std::string secret;
    std::string shown;
};

}  // namespace

template <>
struct json::Describe<Item> {
    static constexpr auto fields =
        std::make_tuple(json::field("name", &Item::name), json::field("count", &Item::count),
                        json::field("ratio", &Item::ratio), json::field("sizes", &Item::sizes));
};

template <>
struct json::Describe<Tree> {
    static constexpr auto fields =
        std::make_tuple(json::field("label", &Tree::label),
                        json::field("children", &Tree::children), json::field("next", &Tree::next));
};

template <>
struct json::Describe<Probe> {
    using T = Probe;
    static constexpr auto fields = std::make_tuple(
        json::field("text", &T::text), json::field("number", &T::number),
        json::field("whole", &T::whole), json::field("small", &T::small),
        json::field("flag", &T::flag), json::field("at", &T::at),
        json::field("maybe_at", &T::maybeAt, json::kOmitEmpty), json::field("words", &T::words),
        json::field("items", &T::items), json::field("tags", &T::tags),
        json::field("attributes", &T::attributes, json::kOmitEmpty), json::field("any", &T::any),
        json::field("nested", &T::nested), json::field("extra", &T::extra),
        json::field("tree", &T::tree), json::field("omitted", &T::omitted, json::kOmitEmpty),
        json::field("secret", &T::secret, json::kSkip),
        json::field("shown", &T::shown, json::kWriteOnly));
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Probe probe;
    if (json::decode(fuzz::inputBytes(data, size), probe)) return 0;
    fuzz::require(probe.secret.empty() && probe.shown.empty(),
                  "skipped and write-only members are never read");
    std::string written;
    json::appendRecord(written, probe);

    Probe again;
    auto error = json::decode(written, again);
    fuzz::require(!error, "the written record decodes", error.value_or(""), written);
    std::string rewritten;
    json::appendRecord(rewritten, again);
    fuzz::require(fuzz::comparableJSON(rewritten) == fuzz::comparableJSON(written),
                  "the record is written the same after a round trip", rewritten, written);
    return 0;
}
