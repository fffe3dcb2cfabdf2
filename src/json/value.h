// A JSON value built in memory: ad-hoc response objects (keys come out in byte-wise
// sorted order because Object is an ordered map), free-form attribute maps, and
// pre-encoded fragments (Raw) such as lists of records.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/instant.h"

namespace json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// Already-encoded JSON text, written out verbatim.
struct Raw {
    std::string text;
    friend bool operator==(const Raw&, const Raw&) = default;
};

class Value {
  public:
    using Storage =
        std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object, Raw>;

    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t{i}) {}
    Value(long i) : v_(int64_t{i}) {}
    Value(long long i) : v_(int64_t{i}) {}
    Value(unsigned i) : v_(int64_t{i}) {}
    Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
    Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(Raw r) : v_(std::move(r)) {}
    // Instants are written as RFC 3339 texts.
    Value(const base::Instant& t);

    const Storage& storage() const { return v_; }
    Storage& storage() { return v_; }

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(v_);
    }
    template <class T>
    T& as() {
        return std::get<T>(v_);
    }

    friend bool operator==(const Value&, const Value&) = default;

  private:
    Storage v_;
};

// json::object({{"count", n}, {"status", "received"}})
inline Value object(std::initializer_list<std::pair<const std::string, Value>> members) {
    return Value(Object(members));
}

}  // namespace json
