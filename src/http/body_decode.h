// Typed decoding of request bodies: JSON, form or XML chosen by Content-Type, after any
// Content-Encoding has been undone. Form fields and XML elements are matched to a described
// record's JSON keys (exactly, or else without regard to case); text, numbers, booleans and
// instants are filled from their texts, other member types are left as they are.
// Included at the end of context.h.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "json/decode.h"
#include "json/record.h"

namespace http {

namespace detail {

// Whether a form Content-Type is multipart/form-data rather than urlencoded.
bool isMultipart(std::string_view contentType);

// Field name and text, in body order; each invalid UTF-8 byte of a text is U+FFFD.
using FieldTexts = std::vector<std::pair<std::string, std::string>>;

// "application/x-www-form-urlencoded" or (with `multipart`) "multipart/form-data" with the
// boundary taken from `contentType`. File parts are skipped.
json::DecodeError parseFormFields(std::string_view body, bool multipart,
                                  std::string_view contentType, FieldTexts& out);
// The child elements of the root element, with their texts.
json::DecodeError parseXmlFields(std::string_view body, FieldTexts& out);

// The text given for `key`: the last one with exactly that name, else the last one whose
// name matches without regard to ASCII case; null when there is none.
const std::string* findFieldText(const FieldTexts& texts, std::string_view key);

json::DecodeError invalidFieldText(std::string_view key, std::string_view text);
bool parseBoolText(std::string_view text, bool& out);

template <class M>
json::DecodeError assignFieldText(std::string_view key, const std::string& text, M& member) {
    if constexpr (std::is_same_v<M, std::string>) {
        member = text;
    } else if constexpr (std::is_same_v<M, bool>) {
        if (text.empty()) return std::nullopt;
        if (!parseBoolText(text, member)) return invalidFieldText(key, text);
    } else if constexpr (std::is_arithmetic_v<M>) {
        if (text.empty()) return std::nullopt;
        M value{};
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) {
            return invalidFieldText(key, text);
        }
        member = value;
    } else if constexpr (std::is_same_v<M, base::Instant>) {
        if (text.empty()) return std::nullopt;
        auto instant = base::parseRFC3339(text);
        if (!instant) return invalidFieldText(key, text);
        member = *instant;
    }
    return std::nullopt;
}

template <class T>
json::DecodeError assignFieldTexts(const FieldTexts& texts, T& out) {
    if constexpr (json::Described<T>) {
        json::DecodeError error;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (error) return;
                        if (const std::string* text = findFieldText(texts, f.key)) {
                            error = assignFieldText(f.key, *text, out.*(f.member));
                        }
                    }(),
                    ...);
            },
            json::Describe<T>::fields);
        return error;
    } else {
        return std::nullopt;
    }
}

}  // namespace detail

template <class T>
json::DecodeError decodeForm(std::string_view body, bool multipart, std::string_view contentType,
                             T& out) {
    detail::FieldTexts texts;
    if (auto error = detail::parseFormFields(body, multipart, contentType, texts)) return error;
    return detail::assignFieldTexts(texts, out);
}

template <class T>
json::DecodeError decodeXml(std::string_view body, T& out) {
    detail::FieldTexts texts;
    if (auto error = detail::parseXmlFields(body, texts)) return error;
    return detail::assignFieldTexts(texts, out);
}

template <class T>
json::DecodeError Context::decodeBody(T& out) {
    std::string_view contentType = header("Content-Type");
    BodyKind kind = bodyKindOf(contentType);
    if (kind == BodyKind::kUnsupported) return std::string("Unprocessable Entity");
    // The common case, no Content-Encoding, decodes the body in place.
    std::string decompressed;
    std::string_view text = body_;
    std::string_view encoding = header("Content-Encoding");
    if (!encoding.empty()) {
        decompressed = body_;
        if (auto error = decompressBody(encoding, decompressed, bodyLimit_)) return error;
        text = decompressed;
    }
    switch (kind) {
        case BodyKind::kJson:
            return json::decode(text, out);
        case BodyKind::kForm:
            return decodeForm(text, detail::isMultipart(contentType), contentType, out);
        case BodyKind::kXml:
            return decodeXml(text, out);
        case BodyKind::kUnsupported:
            break;
    }
    return std::string("Unprocessable Entity");
}

}  // namespace http
