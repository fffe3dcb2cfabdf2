// Parsing with simdjson and the non-template parts of the typed reader: error texts, integer,
// instant and free-form object members.
#include "json/reader.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "base/unicode.h"

namespace json {

namespace {

using simdjson::dom::element_type;

// Turns JSON text into simdjson elements and those into records' members or free-form values.
// Document::parse repairs the UTF-8, parses, retries with rewritten text if simdjson refused a
// number or string, and marks negative zeros on the tape; toValue and decodeInteger rely on that
// mark. Texts up to this size share one parser per thread, which a Document borrows until
// release(); larger or nested ones get their own. The decode functions report through
// DecodeFailure, which assembles the message from a head, the path to the member and a tail.
constexpr size_t kReusableParserBytes = size_t{1} << 20;

// A simdjson parser holds one document at a time, and a new parse overwrites the last. inUse makes
// a second Document on the same thread allocate its own parser instead.
struct ThreadParser {
    simdjson::dom::parser parser;
    bool inUse = false;
};

ThreadParser& threadParser() {
    thread_local ThreadParser p;
    return p;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly four hex digits in either case. When it returns false, out is unchanged.
bool readHex4(std::string_view t, size_t at, uint32_t& out) {
    if (at + 4 > t.size()) return false;
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = t[i];
        v <<= 4;
        if (isDigit(c))
            v |= static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
    }
    out = v;
    return true;
}

// An integer literal (optional '-', then digits) that fits neither int64 nor uint64.
bool beyond64Bits(std::string_view literal) {
    const char* first = literal.data();
    const char* last = first + literal.size();
    std::errc ec;
    // Negative literals are tried as int64 and others as uint64: 18446744073709551615 still fits,
    // 18446744073709551616 does not. The literal must not be empty, as its first character is
    // read.
    if (literal.front() == '-') {
        int64_t v;
        ec = std::from_chars(first, last, v).ec;
    } else {
        uint64_t v;
        ec = std::from_chars(first, last, v).ec;
    }
    return ec == std::errc::result_out_of_range;
}

// simdjson refuses two things that are valid JSON and that Go's decoder accepts: integers
// beyond 64 bits, and \u escapes of a UTF-16 surrogate without its partner. This rewrites
// them into forms simdjson reads with the same meaning: an exponent makes the integer a
// double (the nearest one), and the lone surrogate becomes \ufffd, which Go substitutes too.
// Returns nothing when the text holds neither.
std::optional<std::string> rewriteRefusedForms(std::string_view t) {
    std::string out;
    size_t copied = 0;
    bool changed = false;
    // Everything before copied is already in out, in its original or replaced form. Each call
    // first adds the untouched gap, so calls must come in rising text order; from equal to to
    // makes a pure insertion.
    auto replace = [&](size_t from, size_t to, std::string_view with) {
        changed = true;
        out.append(t.substr(copied, from - copied));
        out.append(with);
        copied = to;
    };
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        const char c = t[i];
        // Strings are walked separately, so digits inside them are not taken for numbers.
        if (c == '"') {
            ++i;
            while (i < n && t[i] != '"') {
                if (t[i] != '\\') {
                    ++i;
                    continue;
                }
                uint32_t u = 0;
                if (i + 1 >= n || t[i + 1] != 'u' || !readHex4(t, i + 2, u)) {
                    i += 2;
                    continue;
                }
                if (u < 0xD800 || u > 0xDFFF) {
                    i += 6;
                    continue;
                }
                uint32_t low = 0;
                // Only a high surrogate directly followed by an escaped low one forms a pair,
                // twelve characters in all.
                if (u <= 0xDBFF && i + 7 < n && t[i + 6] == '\\' && t[i + 7] == 'u' &&
                    readHex4(t, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
                    i += 12;  // a proper pair
                    continue;
                }
                replace(i, i + 6, "\\ufffd");
                i += 6;
            }
            ++i;
            continue;
        }
        if (c == '-' || isDigit(c)) {
            const size_t start = i;
            if (c == '-') ++i;
            const size_t digitsStart = i;
            while (i < n && isDigit(t[i])) ++i;
            // A number with a fraction or exponent is read as a double anyway and needs no
            // rewriting.
            const bool plainInteger =
                i > digitsStart && (i == n || (t[i] != '.' && t[i] != 'e' && t[i] != 'E'));
            // INT64_MAX has 19 digits, so shorter integers fit and skip the conversion.
            // 18446744073709551616 becomes 18446744073709551616e0.
            if (plainInteger && i - digitsStart >= 19 && beyond64Bits(t.substr(start, i - start))) {
                replace(i, i, "e0");
            }
            // Skips the rest of the number, so the long digit run in 0.12345678901234567890 is not
            // mistaken for an integer of its own.
            while (i < n && (isDigit(t[i]) || t[i] == '.' || t[i] == 'e' || t[i] == 'E' ||
                             t[i] == '+' || t[i] == '-')) {
                ++i;
            }
            continue;
        }
        ++i;
    }
    // Without a replacement the caller keeps its first error, as a second parse would fail the
    // same way.
    if (!changed) return std::nullopt;
    out.append(t.substr(copied));
    return out;
}

// Whether the text may hold the number -0 (it may also be inside a string); a quick look
// before the exact one of markNegativeZeros.
bool mayHoldNegativeZero(std::string_view t) {
    // "-0]" and a "-0" at the very end count, while "-0.5" and "-01" do not. A hit such as "1e-0"
    // is only a false alarm that the exact scan sorts out.
    for (size_t i = t.find("-0"); i != std::string_view::npos; i = t.find("-0", i + 2)) {
        const char after = i + 2 < t.size() ? t[i + 2] : ' ';
        if (!isDigit(after) && after != '.' && after != 'e' && after != 'E') return true;
    }
    return false;
}

// simdjson reads the number -0 as the integer 0, and the sign is lost to a double member,
// which Go's decoder fills with negative zero. Each -0 of the parsed text (valid JSON) is
// marked on its tape as the unsigned integer 0, which simdjson itself never writes (it
// reports only integers above INT64_MAX as unsigned): integer members read the mark as 0,
// double members as -0.0. The tape holds the numbers in text order, two words each.
void markNegativeZeros(std::string_view t, simdjson::dom::document& doc) {
    if (!mayHoldNegativeZero(t)) return;
    std::vector<size_t> marked;  // the ordinals of the numbers that are -0, in text order
    size_t ordinal = 0;
    const size_t n = t.size();
    auto inNumber = [](char c) {
        return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    };
    for (size_t i = 0; i < n;) {
        const char c = t[i];
        if (c == '"') {
            ++i;
            while (i < n && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '-' || isDigit(c)) {
            // Takes the whole number, so only a bare -0 is marked; -0.0 and -0e0 are read as
            // doubles and keep their sign. Each number counts towards the ordinal, marked or not,
            // because the tape walk below counts them the same way.
            const size_t start = i++;
            while (i < n && inNumber(t[i])) ++i;
            if (t.substr(start, i - start) == "-0") marked.push_back(ordinal);
            ++ordinal;
        } else {
            ++i;
        }
    }
    if (marked.empty()) return;
    uint64_t* tape = doc.tape.get();
    // A tape word has its type in the top byte and its payload in the low 56 bits.
    constexpr uint64_t kPayload = (uint64_t{1} << 56) - 1;
    const size_t end = static_cast<size_t>(tape[0] & kPayload);  // the root's closing word
    size_t next = 0;
    ordinal = 0;
    // For [1,-0,2] the marked ordinal is 1. The array opens at word 1, the number 1 takes words 2
    // and 3, and word 4, where -0 begins, gets the new type.
    for (size_t i = 1; i < end && next < marked.size(); ++i) {
        const auto type = static_cast<char>(tape[i] >> 56);
        if (type != 'l' && type != 'u' && type != 'd') continue;
        if (ordinal++ == marked[next]) {
            tape[i] = uint64_t{'u'} << 56;  // the value word after it holds 0 already
            ++next;
        }
        // Steps over the number's value word, whose bits could otherwise be taken for a type.
        ++i;
    }
}

// The three numeric types share one name, because JSON itself knows only "number".
std::string_view typeName(element_type t) {
    switch (t) {
        case element_type::ARRAY:
            return "array";
        case element_type::OBJECT:
            return "object";
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
            return "number";
        case element_type::STRING:
            return "string";
        case element_type::BOOL:
            return "boolean";
        case element_type::NULL_VALUE:
            return "null";
    }
    return "value";
}

// At most 64 bytes of a text for an error message, cut at a character boundary.
std::string_view excerpt(std::string_view text, bool& cut) {
    constexpr size_t kMax = 64;
    cut = text.size() > kMax;
    if (!cut) return text;
    // Bytes of the form 10xxxxxx continue a character. If a two-byte character spans bytes 63 and
    // 64, the cut moves back to 63 and leaves it out whole.
    size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

Document::~Document() { release(); }

// Must run on the thread that parsed, since it clears the flag of the current thread's parser.
// Elements taken from root() must not be used afterwards: the parser is then destroyed or free for
// the next Document. Calling it twice is harmless.
void Document::release() {
    if (borrowed_) threadParser().inUse = false;
    borrowed_ = false;
    own_.reset();
    parser_ = nullptr;
    root_ = {};
}

DecodeError Document::parse(std::string_view text) {
    // Gives back a parser borrowed by an earlier parse first; otherwise this Document would find
    // the thread's parser taken by itself.
    release();
    std::string repaired;
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        repaired = base::repairUTF8(text);
        text = repaired;
    }
    ThreadParser& shared = threadParser();
    // The size limit keeps the thread's lasting parser from growing its buffers for one huge text.
    if (text.size() <= kReusableParserBytes && !shared.inUse) {
        shared.inUse = true;
        borrowed_ = true;
        parser_ = &shared.parser;
    } else {
        own_ = std::make_unique<simdjson::dom::parser>();
        parser_ = own_.get();
    }
    simdjson::dom::element root;
    // The last argument lets simdjson copy the text into a padded buffer, so callers need not
    // provide padding. Decoded strings live in the parser's own storage, which is why repaired and
    // rewritten may end with this function.
    auto err = parser_->parse(text.data(), text.size(), true).get(root);
    std::optional<std::string> rewritten;
    // The rewriting scan runs only after these two errors, so text that parses at once does not
    // pay for it.
    if (err == simdjson::NUMBER_ERROR || err == simdjson::STRING_ERROR) {
        rewritten = rewriteRefusedForms(text);
        if (rewritten) {
            text = *rewritten;
            err = parser_->parse(text.data(), text.size(), true).get(root);
        }
    }
    if (err == simdjson::EMPTY) return "unexpected end of JSON input";
    if (err) return std::string("invalid JSON: ") + simdjson::error_message(err);
    // Must follow a successful parse and use the text that was actually parsed, since it matches
    // numbers in the text to numbers on the tape by position.
    markNegativeZeros(text, parser_->doc);
    root_ = root;
    return std::nullopt;
}

// Recurses into arrays and objects and copies strings and keys, so the result does not depend on
// the Document.
Value toValue(simdjson::dom::element e, Numbers numbers) {
    switch (e.type()) {
        case element_type::ARRAY: {
            const simdjson::dom::array items = e.get_array().value_unsafe();
            // The memory for the elements is charged before it is reserved, so a refused charge
            // allocates no array.
            if (!base::chargeRecords(items.size() * sizeof(Value))) return Value();
            Array a;
            a.reserve(items.size());
            for (const simdjson::dom::element item : items) a.push_back(toValue(item, numbers));
            return Value(std::move(a));
        }
        case element_type::OBJECT: {
            Object o;
            const simdjson::dom::object members = e.get_object().value_unsafe();
            if (!base::chargeRecords(members.size() * detail::kMapEntryBytes<Object>)) {
                return Value();
            }
            for (const simdjson::dom::key_value_pair kv : members) {
                // A repeated key overwrites its earlier value: {"a":1,"a":2} leaves 2.
                o.insert_or_assign(std::string(kv.key), toValue(kv.value, numbers));
            }
            return Value(std::move(o));
        }
        case element_type::INT64: {
            const int64_t i = e.get_int64().value_unsafe();
            // The literal 5 stays an int64 when integers are kept and becomes 5.0 otherwise.
            if (numbers == Numbers::kKeepIntegers) return Value(i);
            return Value(static_cast<double>(i));
        }
        case element_type::UINT64: {
            const uint64_t u = e.get_uint64().value_unsafe();
            if (u == 0) {  // the number -0 (see markNegativeZeros)
                if (numbers == Numbers::kKeepIntegers) return Value(int64_t{0});
                return Value(-0.0);
            }
            // What remains is above INT64_MAX, so it becomes the nearest double in either mode.
            return Value(static_cast<double>(u));
        }
        case element_type::DOUBLE:
            return Value(e.get_double().value_unsafe());
        case element_type::STRING:
            return Value(e.get_string().value_unsafe());
        case element_type::BOOL:
            return Value(e.get_bool().value_unsafe());
        case element_type::NULL_VALUE:
            return Value();
    }
    return Value();
}

// The Document lives only in this function, which works because toValue copies everything out.
// error is written on failure alone.
std::optional<Value> parse(std::string_view text, std::string* error) {
    Document doc;
    if (auto err = doc.parse(text)) {
        if (error) *error = std::move(*err);
        return std::nullopt;
    }
    return toValue(doc.root(), Numbers::kKeepIntegers);
}

namespace detail {

// Like its siblings, fills in the text around the path and returns false, so a decoder can return
// the call directly. A number given for a time reads "json: cannot unmarshal number into field
// items[3].at of type RFC 3339 time string".
bool DecodeFailure::wrongType(element_type got, std::string_view want) {
    head_ = "json: cannot unmarshal ";
    head_ += typeName(got);
    head_ += " into ";
    tail_ = " of type ";
    tail_ += want;
    return false;
}

bool DecodeFailure::notInteger(std::string_view want) {
    head_ = "json: cannot unmarshal number into ";
    tail_ = " of type ";
    tail_ += want;
    tail_ += " (a whole number within range, written without fraction or exponent)";
    return false;
}

// The digits are copied into head_, so the caller may pass a view of a local buffer.
bool DecodeFailure::outOfRange(std::string_view number, std::string_view want) {
    head_ = "json: cannot unmarshal number ";
    head_ += number;
    head_ += " into ";
    tail_ = " of type ";
    tail_ += want;
    tail_ += " (out of range)";
    return false;
}

bool DecodeFailure::badInstant(std::string_view text) {
    bool cut = false;
    head_ = "json: cannot parse \"";
    head_ += excerpt(text, cut);
    head_ += cut ? "...\"" : "\"";
    head_ += " as an RFC 3339 time in ";
    // This message ends with the path, so a tail left by an earlier failure has to go.
    tail_.clear();
    return false;
}

bool DecodeFailure::badText(std::string_view text, std::string_view want) {
    bool cut = false;
    head_ = "json: cannot unmarshal string \"";
    head_ += excerpt(text, cut);
    head_ += cut ? "...\"" : "\"";
    head_ += " into ";
    tail_ = " of type ";
    tail_ += want;
    return false;
}

bool DecodeFailure::invalid(std::string_view what) {
    head_ = "json: ";
    head_ += what;
    head_ += " in ";
    tail_.clear();
    return false;
}

std::string DecodeFailure::text() const {
    std::string out = head_;
    // With no path the failure concerns the top-level value itself.
    if (path_.empty()) {
        out += "value";
    } else {
        out += "field ";
        // The steps are stored innermost first and read from the back: name, [2], metrics prints
        // as "metrics[2].name". The dot comes only before a key that is not the outermost step.
        for (size_t i = path_.size(); i-- > 0;) {
            const Step& s = path_[i];
            if (s.isIndex) {
                out += '[';
                out += std::to_string(s.index);
                out += ']';
            } else {
                if (i + 1 != path_.size()) out += '.';
                out += s.key;
            }
        }
    }
    out += tail_;
    return out;
}

// Walks both keys together, since one letter of the field's key may match two or three bytes of
// the other. Apart from ASCII case, only the two non-ASCII characters that Unicode folds to k and
// s are accepted: "taſk" matches "task". Any other non-ASCII byte in the key fails the match.
bool keyFoldEquals(std::string_view fieldKey, std::string_view key) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    size_t j = 0;
    for (const char fc : fieldKey) {
        if (j >= key.size()) return false;
        const auto want = lower(static_cast<unsigned char>(fc));
        const auto got = static_cast<unsigned char>(key[j]);
        if (got < 0x80) {
            if (lower(got) != want) return false;
            ++j;
        } else if (want == 'k' && key.substr(j, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            j += 3;
        } else if (want == 's' && key.substr(j, 2) == "\xC5\xBF") {  // U+017F LONG S
            j += 2;
        } else {
            return false;
        }
    }
    // Bytes left over in the key mean it is longer than the field's key.
    return j == key.size();
}

// Writes out only on success. Null is refused here as a wrong type, so a caller that accepts null
// has to test for it beforehand.
bool decodeInteger(simdjson::dom::element e, int64_t& out, int64_t min, int64_t max,
                   std::string_view want, DecodeFailure& fail) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    switch (e.type()) {
        case element_type::INT64: {
            const int64_t v = e.get_int64().value_unsafe();
            if (v >= min && v <= max) {
                out = v;
                return true;
            }
            const auto r = std::to_chars(buf, buf + sizeof buf, v);
            return fail.outOfRange(std::string_view(buf, r.ptr - buf), want);
        }
        case element_type::UINT64: {
            // simdjson reports only integers above INT64_MAX as unsigned; 0 is the number -0
            // (see markNegativeZeros).
            const uint64_t v = e.get_uint64().value_unsafe();
            if (v == 0) {
                out = 0;
                return true;
            }
            // A value above INT64_MAX exceeds any max an int64 can express, so no comparison is
            // needed.
            const auto r = std::to_chars(buf, buf + sizeof buf, v);
            return fail.outOfRange(std::string_view(buf, r.ptr - buf), want);
        }
        // Covers 1.0 and 1e3, and also integers beyond 64 bits, which rewriteRefusedForms turned
        // into doubles.
        case element_type::DOUBLE:
            return fail.notInteger(want);
        default:
            return fail.wrongType(e.type(), want);
    }
}

// Null counts as success and leaves out untouched.
bool decodeInstant(simdjson::dom::element e, base::Instant& out, DecodeFailure& fail) {
    const element_type type = e.type();
    if (type == element_type::NULL_VALUE) return true;
    if (type != element_type::STRING) return fail.wrongType(type, "RFC 3339 time string");
    const std::string_view text = e.get_string().value_unsafe();
    if (auto t = base::parseRFC3339(text)) {
        out = *t;
        return true;
    }
    return fail.badInstant(text);
}

// Null empties out, unlike in decodeInstant. An object's members are added to what out already
// holds, replacing entries with the same key.
bool decodeObject(simdjson::dom::element e, Object& out, DecodeFailure& fail) {
    const element_type type = e.type();
    if (type == element_type::NULL_VALUE) {
        out.clear();
        return true;
    }
    if (type != element_type::OBJECT) return fail.wrongType(type, "object");
    const simdjson::dom::object members = e.get_object().value_unsafe();
    // Charged for all members before the first is inserted; a refusal fails the decoding with the
    // budget's own text and leaves out unchanged.
    if (!base::chargeRecords(members.size() * kMapEntryBytes<Object>)) {
        return fail.invalid(base::recordBudgetText());
    }
    for (const simdjson::dom::key_value_pair kv : members) {
        out.insert_or_assign(std::string(kv.key), toValue(kv.value));
    }
    return true;
}

}  // namespace detail

}  // namespace json
