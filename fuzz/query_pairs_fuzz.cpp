// Any bytes as a query string (Context::query) and as an urlencoded form body (decoded into a
// record with a text, an integer, a boolean, a number and an instant), both read by the
// shared pair walk and percent-decoding of src/http/text.h.
//
// Properties: a query parameter's value is that of its first pair, a form field's that of its
// last pair with the same name (else the last whose name matches without regard to case),
// both with invalid UTF-8 repaired; percent-decoding never lengthens a text and leaves one without '%' and
// '+' as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "http/context.h"
#include "http/text.h"
#include "json/record.h"

namespace {

struct Form {
    std::string name;
    int64_t count = 0;
    bool on = false;
    double ratio = 0;
    base::Instant at;
};

}  // namespace

template <>
struct json::Describe<Form> {
    static constexpr auto fields =
        std::make_tuple(json::field("name", &Form::name), json::field("count", &Form::count),
                        json::field("on", &Form::on), json::field("ratio", &Form::ratio),
                        json::field("at", &Form::at));
};

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keys and values percent-decoded, in order.
Pairs decodedPairs(std::string_view text) {
    Pairs pairs;
    http::forEachPair(text, [&](std::string_view key, std::string_view value) {
        for (std::string_view part : {key, value}) {
            const std::string decoded = http::percentDecode(part, true);
            fuzz::require(decoded.size() <= part.size(), "percent-decoding never lengthens");
            if (part.find_first_of("%+") == std::string_view::npos) {
                fuzz::require(decoded == part, "a text without '%' and '+' decodes to itself",
                              decoded, part);
            }
        }
        pairs.emplace_back(http::percentDecode(key, true), http::percentDecode(value, true));
        return true;
    });
    return pairs;
}

void checkQuery(std::string_view text, const Pairs& pairs) {
    http::Context c;
    c.rawQuery_.assign(text);
    // The first few names.
    for (size_t i = 0; i < pairs.size() && i < 8; ++i) {
        const std::string& name = pairs[i].first;
        std::string want;
        for (const auto& [key, value] : pairs) {
            if (key == name) {
                want = base::repairUTF8(value);
                break;
            }
        }
        fuzz::require(c.query(name) == want, "a query parameter is its first pair's value",
                      c.query(name), want);
    }
}

// The form rule for `key`: the last pair with exactly that name, else the last one whose name
// matches without regard to case.
const std::string* formText(const Pairs& pairs, std::string_view key) {
    const std::string* folded = nullptr;
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        if (it->first == key) return &it->second;
        if (!folded && http::iequals(it->first, key)) folded = &it->second;
    }
    return folded;
}

void checkForm(std::string_view text, const Pairs& pairs) {
    Form form;
    auto error = http::decodeForm(text, false, "application/x-www-form-urlencoded", form);
    if (error) return;  // a field that does not read as its type
    // Invalid UTF-8 in a field's text is repaired, as in JSON bodies.
    const std::string* name = formText(pairs, "name");
    const std::string want = name ? base::repairUTF8(*name) : std::string();
    fuzz::require(form.name == want, "a form field is its last pair", form.name, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::inputBytes(data, size);
    const Pairs pairs = decodedPairs(text);
    checkQuery(text, pairs);
    checkForm(text, pairs);
    return 0;
}
