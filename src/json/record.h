// Records described once as tables of fields: the JSON key, the member and flags. The
// generic reader (reader.h), writer (writer.h) and the form/XML body decoders all walk
// these tables, so no record gets a hand-written parser or printer.
//
//   struct Metric { base::Instant Timestamp; std::string Service; ... };
//   template <> struct json::Describe<Metric> {
//       static constexpr auto fields = std::make_tuple(
//           json::field("timestamp", &Metric::Timestamp),
//           json::field("trace_id", &LogEntry::TraceID, json::kOmitEmpty), ...);
//   };
//
// Member types understood by reader and writer:
//   std::string, double, int64_t, int32_t, bool, base::Instant,
//   std::optional<base::Instant>            (null/absent = no value; omit-empty when absent)
//   std::vector<R>                          (R any supported type; an empty vector is
//                                            written as null, as a list that was never read)
//   std::optional<std::map<std::string, std::string>>  (absent/null = no map)
//   std::optional<json::Object>             (free-form object; absent/null = no map)
//   std::optional<R> for a described record R (absent/null = no value)
//   std::unique_ptr<R> for a described R     (the same, for records that contain themselves,
//                                            e.g. a value that holds a list of values)
//   json::Value                             (any JSON value)
//   another described record (nested object)
// kSkip marks a member that is never read from or written to JSON (e.g. a password hash);
// kWriteOnly one that is written but never read (its key is ignored like an unknown one).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace json {

enum FieldFlags : unsigned {
    kNoFlags = 0,
    kOmitEmpty = 1u << 0,  // left out of the output when empty (Go's omitempty)
    kSkip = 1u << 1,       // never read from or written to JSON
    kWriteOnly = 1u << 2,  // written, never read
};

template <class T, class M>
struct Field {
    using Record = T;
    using Member = M;
    std::string_view key;
    M T::*member;
    unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = kNoFlags) {
    return Field<T, M>{key, member, flags};
}

// Specialise for each record with `static constexpr auto fields = std::make_tuple(...)`.
template <class T>
struct Describe;

template <class T>
concept Described = requires {
    Describe<T>::fields;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};

}  // namespace detail

}  // namespace json
