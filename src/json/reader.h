// The strict typed reader behind json::decode: simdjson parses the text into its DOM, then
// one generic walk fills a described record (json/record.h) with the rules of json/decode.h.
//
// This header pulls in simdjson, so only the one translation unit per module that
// instantiates its decoders includes it; everyone else includes json/decode.h:
//
//   #include "json/reader.h"
//   #include "server/ingest_batches.h"
//   template json::DecodeError json::decode<server::MetricBatch>(std::string_view,
//                                                                server::MetricBatch&);
//
// Go's encoding/json decides the finer points, because existing clients were written
// against it: null has no effect on a text, number, boolean or instant and empties a list,
// map, optional or free-form value; a nested record or map is decoded into what is already
// there (relevant only when a key repeats); a list is replaced as a whole.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "base/record_budget.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/value.h"

namespace json {

// One parsed JSON text; root() stays valid while the Document lives. Texts up to 1 MiB reuse
// the calling thread's parser (a parser keeps the memory of the largest text it has seen, so
// larger texts get a parser of their own). Invalid UTF-8 is repaired first, each bad byte
// becoming U+FFFD. Two things valid JSON allows but simdjson refuses are accepted as Go
// accepts them: an integer beyond 64 bits (read as the nearest double) and an escaped UTF-16
// surrogate without its partner (read as U+FFFD). The number -0 reads as 0 into an integer
// and as -0.0 into a double. Keep a Document within one thread and do not hold it across a
// suspension point.
class Document {
  public:
    Document() = default;
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    DecodeError parse(std::string_view text);
    simdjson::dom::element root() const { return root_; }

  private:
    void release();

    simdjson::dom::parser* parser_ = nullptr;
    std::unique_ptr<simdjson::dom::parser> own_;
    bool borrowed_ = false;
    simdjson::dom::element root_;
};

enum class Numbers {
    kAsDouble,      // every number a double, as Go's interface{} holds them
    kKeepIntegers,  // integer literals within the int64 range stay int64_t
};

Value toValue(simdjson::dom::element e, Numbers numbers = Numbers::kAsDouble);

namespace detail {

// The first failure of a decode. The path to the failing member is collected on the way back
// out, innermost step first, so that a successful decode pays nothing for it.
class DecodeFailure {
  public:
    // Always false, so that callers can `return fail.wrongType(...)`.
    bool wrongType(simdjson::dom::element_type got, std::string_view want);
    bool notInteger(std::string_view want);
    bool outOfRange(std::string_view number, std::string_view want);
    bool badInstant(std::string_view text);
    // A string that does not hold a value of the wanted type (a number written as text).
    bool badText(std::string_view text, std::string_view want);
    // Any other reason: "json: <what> in field ...".
    bool invalid(std::string_view what);

    void addKey(std::string_view key) { path_.push_back({key, 0, false}); }
    void addIndex(size_t index) { path_.push_back({{}, index, true}); }

    std::string text() const;

  private:
    struct Step {
        std::string_view key;
        size_t index;
        bool isIndex;
    };
    std::string head_;  // the text before the failing member's place
    std::string tail_;  // and after it
    std::vector<Step> path_;
};

// A field key against an object key without regard to case, as Go folds them: ASCII letters,
// and the Kelvin sign and the long s, which fold to k and s.
bool keyFoldEquals(std::string_view fieldKey, std::string_view key);

bool decodeInteger(simdjson::dom::element e, int64_t& out, int64_t min, int64_t max,
                   std::string_view want, DecodeFailure& fail);
bool decodeInstant(simdjson::dom::element e, base::Instant& out, DecodeFailure& fail);
bool decodeObject(simdjson::dom::element e, Object& out, DecodeFailure& fail);

template <class T>
bool decodeRecord(simdjson::dom::object obj, T& out, DecodeFailure& fail);

template <class M>
bool decodeMember(simdjson::dom::element e, M& m, DecodeFailure& fail);

template <class M>
concept TextKeyedMap = requires {
    typename M::key_type;
    typename M::mapped_type;
    requires std::is_same_v<typename M::key_type, std::string>;
};

// What one entry of a map takes: its key and value, and the tree node around them.
template <class M>
inline constexpr size_t kMapEntryBytes = sizeof(typename M::value_type) + 4 * sizeof(void*);

template <class M>
bool decodeMember(simdjson::dom::element e, M& m, DecodeFailure& fail) {
    using simdjson::dom::element_type;
    const element_type type = e.type();
    if constexpr (std::is_same_v<M, std::string>) {
        if (type == element_type::STRING) {
            m.assign(e.get_string().value_unsafe());
            return true;
        }
        return type == element_type::NULL_VALUE || fail.wrongType(type, "string");
    } else if constexpr (std::is_same_v<M, double>) {
        switch (type) {
            case element_type::DOUBLE:
                m = e.get_double().value_unsafe();
                return true;
            case element_type::INT64:
                m = static_cast<double>(e.get_int64().value_unsafe());
                return true;
            case element_type::UINT64: {
                // The unsigned 0 is the number -0, which simdjson reads as an integer.
                const uint64_t u = e.get_uint64().value_unsafe();
                m = u == 0 ? -0.0 : static_cast<double>(u);
                return true;
            }
            case element_type::NULL_VALUE:
                return true;
            default:
                return fail.wrongType(type, "number");
        }
    } else if constexpr (std::is_same_v<M, bool>) {
        if (type == element_type::BOOL) {
            m = e.get_bool().value_unsafe();
            return true;
        }
        return type == element_type::NULL_VALUE || fail.wrongType(type, "boolean");
    } else if constexpr (std::is_integral_v<M>) {
        static_assert(std::is_signed_v<M> && sizeof(M) <= sizeof(int64_t),
                      "integer members must be signed and at most 64 bits");
        if (type == element_type::NULL_VALUE) return true;
        int64_t v = 0;
        if (!decodeInteger(e, v, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(),
                           sizeof(M) == sizeof(int64_t) ? "integer" : "32-bit integer", fail)) {
            return false;
        }
        m = static_cast<M>(v);
        return true;
    } else if constexpr (std::is_same_v<M, base::Instant>) {
        return decodeInstant(e, m, fail);
    } else if constexpr (std::is_same_v<M, Value>) {
        m = toValue(e);
        return true;
    } else if constexpr (std::is_same_v<M, Object>) {
        return decodeObject(e, m, fail);
    } else if constexpr (IsOptional<M>::value || IsUniquePtr<M>::value) {
        if (type == element_type::NULL_VALUE) {
            m.reset();
            return true;
        }
        if (!m) {
            if constexpr (IsOptional<M>::value)
                m.emplace();
            else
                m = std::make_unique<typename M::element_type>();
        }
        return decodeMember(e, *m, fail);
    } else if constexpr (IsVector<M>::value) {
        if (type == element_type::NULL_VALUE) {
            m.clear();
            return true;
        }
        if (type != element_type::ARRAY) return fail.wrongType(type, "array");
        const simdjson::dom::array items = e.get_array().value_unsafe();
        if (!base::chargeRecords(items.size() * sizeof(typename M::value_type))) {
            return fail.invalid(base::recordBudgetText());
        }
        m.clear();
        m.reserve(items.size());
        size_t i = 0;
        for (const simdjson::dom::element item : items) {
            m.emplace_back();
            if (!decodeMember(item, m.back(), fail)) {
                fail.addIndex(i);
                return false;
            }
            ++i;
        }
        return true;
    } else if constexpr (TextKeyedMap<M>) {
        if (type == element_type::NULL_VALUE) {
            m.clear();
            return true;
        }
        if (type != element_type::OBJECT) return fail.wrongType(type, "object");
        const simdjson::dom::object members = e.get_object().value_unsafe();
        if (!base::chargeRecords(members.size() * kMapEntryBytes<M>)) {
            return fail.invalid(base::recordBudgetText());
        }
        for (const simdjson::dom::key_value_pair kv : members) {
            // Each element starts from zero, so a null element stores the zero value.
            typename M::mapped_type v{};
            if (!decodeMember(kv.value, v, fail)) {
                fail.addKey(kv.key);
                return false;
            }
            m.insert_or_assign(std::string(kv.key), std::move(v));
        }
        return true;
    } else {
        static_assert(Described<M>, "member type not supported by the JSON reader");
        if (type == element_type::OBJECT)
            return decodeRecord(e.get_object().value_unsafe(), m, fail);
        return type == element_type::NULL_VALUE || fail.wrongType(type, "object");
    }
}

template <class F, class T>
bool decodeField(const F& f, simdjson::dom::element value, T& out, DecodeFailure& fail) {
    if (decodeMember(value, out.*(f.member), fail)) return true;
    fail.addKey(f.key);
    return false;
}

template <class T>
bool decodeRecord(simdjson::dom::object obj, T& out, DecodeFailure& fail) {
    const auto& fields = Describe<T>::fields;
    for (const simdjson::dom::key_value_pair kv : obj) {
        enum { kUnmatched, kDecoded, kFailed } state = kUnmatched;
        auto tryField = [&](const auto& f, bool matches) {
            if (state != kUnmatched || (f.flags & (kSkip | kWriteOnly)) || !matches) return;
            state = decodeField(f, kv.value, out, fail) ? kDecoded : kFailed;
        };
        std::apply([&](const auto&... f) { (tryField(f, f.key == kv.key), ...); }, fields);
        if (state == kUnmatched) {
            std::apply(
                [&](const auto&... f) {
                    (tryField(f, state == kUnmatched && keyFoldEquals(f.key, kv.key)), ...);
                },
                fields);
        }
        if (state == kFailed) return false;
    }
    return true;
}

}  // namespace detail

// A parsed element into a record: an object, or null for no change.
template <class T>
DecodeError decodeElement(simdjson::dom::element e, T& out) {
    static_assert(Described<T>, "only described records are decoded from a whole text");
    using simdjson::dom::element_type;
    detail::DecodeFailure fail;
    const base::RecordBudgetScope budget;
    const element_type type = e.type();
    if (type == element_type::NULL_VALUE) return std::nullopt;
    if (type == element_type::OBJECT &&
        detail::decodeRecord(e.get_object().value_unsafe(), out, fail)) {
        // A free-form value (attributes) that ran out stopped growing without failing.
        if (base::recordBudgetExceeded()) return "json: " + base::recordBudgetText();
        return std::nullopt;
    }
    if (type != element_type::OBJECT) fail.wrongType(type, "object");
    return fail.text();
}

template <class T>
DecodeError decode(std::string_view text, T& out) {
    Document doc;
    if (auto err = doc.parse(text)) return err;
    return decodeElement(doc.root(), out);
}

}  // namespace json
