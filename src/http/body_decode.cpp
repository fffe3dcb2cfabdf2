// Request-body plumbing: the Content-Type rule, bounded decompression (gzip, deflate,
// brotli) and the form and XML field readers.
#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <pugixml.hpp>

#include "base/unicode.h"
#include "http/context.h"
#include "http/text.h"

namespace http {

namespace {

// The first size of an output buffer, unless limit + 1 is smaller.
constexpr size_t kInflateChunk = 64 * 1024;

std::string tooLarge(size_t limit) {
    return "decompressed body exceeds " + std::to_string(limit) + " bytes";
}

// Output space for a decompressor that must never produce more than `limit` bytes: grows
// `out` (doubling, at least one chunk) up to limit + 1 bytes, so that one byte too many is
// seen without ever holding more.
bool growOutput(std::string& out, size_t produced, size_t limit) {
    // There is still room behind `produced`, so the buffer stays as it is.
    if (produced < out.size()) return true;
    if (out.size() > limit) return false;
    // With a limit of 100000 the buffer grows to 65536 and then to 100001 bytes; the last byte is
    // there to show an overrun.
    size_t next = std::min(limit + 1, std::max(out.size() * 2, kInflateChunk));
    out.resize(next);
    return true;
}

// kBadData stands for Z_DATA_ERROR alone and makes inflateBody try the raw format; kError is
// final.
enum class InflateOutcome { kOk, kError, kBadData };

// zlib inflate with the given windowBits (16+15 gzip, 15 zlib, -15 raw deflate). Gzip input
// may hold several members one after the other.
InflateOutcome inflateWith(int windowBits, std::string_view in, std::string& out, size_t limit,
                           std::string& error) {
    // Just the gzip setting is above 15, so both 15 and -15 report as "flate: ".
    const char* codec = windowBits > 15 ? "gzip: " : "flate: ";
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) {
        error = std::string(codec) + "cannot start the decompressor";
        return InflateOutcome::kError;
    }
    // The cast is there because zlib declares next_in without const by default; inflate does not
    // write to its input.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    // Size zero makes the first growOutput call allocate, and lets inflateBody run a second
    // attempt into the same string.
    out.clear();
    size_t produced = 0;
    InflateOutcome outcome = InflateOutcome::kOk;
    for (;;) {
        if (!growOutput(out, produced, limit)) {
            error = tooLarge(limit);
            outcome = InflateOutcome::kError;
            break;
        }
        // Set anew in each round, since resize may have moved the buffer.
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        int rc = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - zs.avail_out;
        // Tested before rc, so a stream that ends exactly one byte over the limit is refused as
        // well.
        if (produced > limit) {
            error = tooLarge(limit);
            outcome = InflateOutcome::kError;
            break;
        }
        if (rc == Z_STREAM_END) {
            // Input left after a gzip member is read as the next member, its output appended to
            // what is there. inflateReset keeps the input position. Trailing bytes that form no
            // gzip member therefore fail the body, while the zlib and raw formats ignore what
            // follows the stream.
            if (windowBits > 15 && zs.avail_in > 0) {
                inflateReset(&zs);
                continue;
            }
            break;
        }
        // Z_BUF_ERROR means no progress was possible and is not fatal. Input used up with output
        // space to spare is a cut-off stream, as is an empty input. With the output full, zlib may
        // still hold data, so the loop goes on with a larger buffer.
        if (rc == Z_OK || rc == Z_BUF_ERROR) {
            if (zs.avail_in == 0 && zs.avail_out != 0) {
                error = std::string(codec) + "unexpected EOF";
                outcome = InflateOutcome::kError;
                break;
            }
            continue;
        }
        error = std::string(codec) + (zs.msg ? zs.msg : "invalid compressed data");
        outcome = rc == Z_DATA_ERROR ? InflateOutcome::kBadData : InflateOutcome::kError;
        break;
    }
    inflateEnd(&zs);
    // The buffer is sized ahead of the data, so it is cut to the bytes really written. After an
    // error a partial result stays in `out`, which decompressBody discards.
    out.resize(std::min(produced, out.size()));
    return outcome;
}

std::optional<std::string> gunzip(std::string_view in, std::string& out, size_t limit) {
    std::string error;
    if (inflateWith(16 + 15, in, out, limit, error) != InflateOutcome::kOk) return error;
    return std::nullopt;
}

// "deflate" is the zlib format by the HTTP rules, but some clients send a raw deflate stream.
std::optional<std::string> inflateBody(std::string_view in, std::string& out, size_t limit) {
    std::string error;
    InflateOutcome outcome = inflateWith(15, in, out, limit, error);
    if (outcome == InflateOutcome::kOk) return std::nullopt;
    if (outcome == InflateOutcome::kBadData) {
        std::string rawError;
        // inflateWith clears `out` first, so nothing of the zlib attempt remains.
        outcome = inflateWith(-15, in, out, limit, rawError);
        if (outcome == InflateOutcome::kOk) return std::nullopt;
        // Raw data that got past its start (and then ran over the limit, say) tells more.
        if (outcome == InflateOutcome::kError) return rawError;
    }
    // Reached with the zlib attempt's message, either because that attempt failed for good or
    // because both readings found bad data.
    return error;
}

// Follows the same loop as inflateWith: grow, decompress, test the limit, then look at the result
// code.
std::optional<std::string> unbrotli(std::string_view in, std::string& out, size_t limit) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::string("brotli: cannot start the decompressor");
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    size_t availIn = in.size();
    out.clear();
    size_t produced = 0;
    std::optional<std::string> error;
    for (;;) {
        if (!growOutput(out, produced, limit)) {
            error = tooLarge(limit);
            break;
        }
        uint8_t* nextOut = reinterpret_cast<uint8_t*>(out.data() + produced);
        size_t availOut = out.size() - produced;
        BrotliDecoderResult rc =
            BrotliDecoderDecompressStream(state, &availIn, &nextIn, &availOut, &nextOut, nullptr);
        produced = out.size() - availOut;
        if (produced > limit) {
            error = tooLarge(limit);
            break;
        }
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
        // The output space is full, so growOutput enlarges it on the next round.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // The whole input was handed over at the start, so a call for more means the stream is cut
        // off.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            error = "brotli: unexpected EOF";
            break;
        }
        error =
            std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
        break;
    }
    // Errors leave the loop with break instead of returning, so that the state is destroyed here.
    BrotliDecoderDestroyInstance(state);
    out.resize(std::min(produced, out.size()));
    return error;
}

// The value of a `name=value` parameter of a header value such as
// `multipart/form-data; boundary="x"` or `form-data; name="a"`.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
    // Starts at the first ';', which skips the main value. The first parameter with a matching
    // name wins, with letter case ignored; "name=" gives an empty string, which differs from
    // nullopt for a missing parameter.
    size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = value.substr(pos + 1);
        size_t end = rest.find(';');
        std::string_view param = trimBlanks(rest.substr(0, end));
        // `end` counts from pos + 1, so it is turned back into an offset in `value`. This happens
        // before the tests below, whose continue relies on pos having moved on.
        pos = end == std::string_view::npos ? end : pos + 1 + end;
        size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (!iequals(trimBlanks(param.substr(0, eq)), name)) continue;
        std::string_view v = trimBlanks(param.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

// Reports no error of its own. Repeated keys are all kept in body order, and findFieldText later
// picks among them.
json::DecodeError parseUrlEncoded(std::string_view body, detail::FieldTexts& out) {
    forEachPair(body, [&](std::string_view key, std::string_view value) {
        out.emplace_back(percentDecode(key, true), percentDecode(value, true));
        return true;
    });
    return std::nullopt;
}

json::DecodeError parseMultipart(std::string_view body, std::string_view contentType,
                                 detail::FieldTexts& out) {
    // The boundary keeps its letter case, so contentType has to be the header as received, not a
    // lower-cased copy such as bodyKindOf makes.
    std::optional<std::string> boundary = headerParam(contentType, "boundary");
    if (!boundary || boundary->empty()) return std::string("multipart: boundary not found");
    const std::string delimiter = "--" + *boundary;
    // Text before the first delimiter is skipped.
    size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::string("multipart: NextPart: EOF");
    pos += delimiter.size();
    for (;;) {
        // At the top of the loop pos stands right behind a delimiter: "--" ends the form and
        // whatever follows is ignored, while a line break opens another part. A body that stops
        // here gives a shorter substr and fails the second test.
        if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return std::string("multipart: malformed delimiter");
        pos += 2;
        size_t headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string_view::npos) return std::string("multipart: malformed part");
        std::string_view headers = body.substr(pos, headersEnd - pos);
        size_t contentStart = headersEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so content "abc" followed by
        // a line break and the delimiter is stored as "abc" without the break.
        size_t next = body.find("\r\n" + delimiter, contentStart);
        if (next == std::string_view::npos) return std::string("multipart: unexpected EOF");
        std::string_view content = body.substr(contentStart, next - contentStart);
        // The 2 is that line break; pos is again right behind a delimiter, as the next round
        // expects.
        pos = next + 2 + delimiter.size();

        std::optional<std::string> name;
        bool isFile = false;
        while (!headers.empty()) {
            size_t eol = headers.find("\r\n");
            std::string_view line = headers.substr(0, eol);
            headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (!iequals(trimBlanks(line.substr(0, colon)), "Content-Disposition")) continue;
            std::string_view value = line.substr(colon + 1);
            name = headerParam(value, "name");
            // The presence of a filename parameter marks a file, even when its value is empty.
            isFile = headerParam(value, "filename").has_value();
        }
        // Files and parts without a name are dropped without an error.
        if (name && !isFile) out.emplace_back(std::move(*name), std::string(content));
    }
}

// Invalid UTF-8 in a field's text becomes U+FFFD, byte by byte, as the JSON reader repairs
// a JSON body: the texts go on into records, rows and answers that must be valid UTF-8.
void repairFieldTexts(detail::FieldTexts& texts) {
    // Just the texts are repaired; the field names stay as they came.
    for (auto& field : texts) base::makeValidUTF8(field.second);
}

}  // namespace

BodyKind bodyKindOf(std::string_view contentType) {
    std::string type = asciiLowerCopy(contentType);
    size_t semi = type.find(';');
    size_t plus = type.find('+');
    // Folds a structured suffix into the plain type: "application/problem+json; charset=utf-8"
    // becomes "application/json; charset=utf-8". A '+' behind the ';' belongs to a parameter and
    // is left alone.
    if (plus != std::string::npos && (semi == std::string::npos || plus < semi)) {
        size_t slash = type.find('/');
        size_t suffixEnd = semi == std::string::npos ? type.size() : semi;
        std::string folded = type.substr(0, slash == std::string::npos ? 0 : slash + 1) +
                             type.substr(plus + 1, suffixEnd - plus - 1) + type.substr(suffixEnd);
        type = std::move(folded);
    }
    std::string_view media = type;
    media = trimBlanks(media.substr(0, media.find(';')));
    // JSON is recognised by its ending, so "text/json" counts too, while form and XML need their
    // full type at the start: "application/soap+xml" folds to "application/xml" and is XML, but
    // "image/svg+xml" folds to "image/xml" and is unsupported. An empty header is unsupported as
    // well.
    if (media.ends_with("json")) return BodyKind::kJson;
    if (media.starts_with("application/x-www-form-urlencoded") ||
        media.starts_with("multipart/form-data")) {
        return BodyKind::kForm;
    }
    if (media.starts_with("text/xml") || media.starts_with("application/xml")) {
        return BodyKind::kXml;
    }
    return BodyKind::kUnsupported;
}

// A Content-Encoding list names the codings in the order they were applied ("gzip, br": gzip
// first, then brotli), so they are undone from the last to the first.
std::optional<std::string> decompressBody(std::string_view contentEncoding, std::string& body,
                                          size_t limit) {
    while (!contentEncoding.empty()) {
        // For "gzip, br" the first round takes "br" and leaves "gzip" for the second.
        size_t comma = contentEncoding.rfind(',');
        std::string token = asciiLowerCopy(trimBlanks(
            comma == std::string_view::npos ? contentEncoding : contentEncoding.substr(comma + 1)));
        contentEncoding = contentEncoding.substr(0, comma == std::string_view::npos ? 0 : comma);
        // Stray commas and "identity" change nothing.
        if (token.empty() || token == "identity") continue;
        // A separate buffer for each coding: the limit applies to every intermediate result, and
        // on an error `body` still holds what the last successful coding left.
        std::string out;
        std::optional<std::string> error;
        if (token == "gzip" || token == "x-gzip")
            error = gunzip(body, out, limit);
        else if (token == "deflate")
            error = inflateBody(body, out, limit);
        else if (token == "br" || token == "brotli")
            error = unbrotli(body, out, limit);
        else
            return "unsupported Content-Encoding: " + token;
        if (error) return error;
        body = std::move(out);
    }
    return std::nullopt;
}

// Sets `kind` even when it fails. For an unsupported type `bytes` is untouched; after a
// decompression error it may still be compressed, so use it only when nullopt comes back.
std::optional<std::string> prepareBody(Context& c, BodyKind& kind, std::string& bytes) {
    kind = bodyKindOf(c.header("Content-Type"));
    if (kind == BodyKind::kUnsupported) return std::string("Unprocessable Entity");
    bytes = c.body();
    return decompressBody(c.header("Content-Encoding"), bytes, c.bodyLimit_);
}

namespace detail {

// Tests the same start of the type as bodyKindOf does, without regard to case, so parameters such
// as the boundary may follow.
bool isMultipart(std::string_view contentType) {
    return istartsWith(trimBlanks(contentType), "multipart/form-data");
}

json::DecodeError parseFormFields(std::string_view body, bool multipart,
                                  std::string_view contentType, FieldTexts& out) {
    json::DecodeError error =
        multipart ? parseMultipart(body, contentType, out) : parseUrlEncoded(body, out);
    // Runs after a failed parse too, so the fields gathered before the error are valid UTF-8 as
    // well.
    repairFieldTexts(out);
    return error;
}

json::DecodeError parseXmlFields(std::string_view body, FieldTexts& out) {
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer(body.data(), body.size());
    if (!result) return std::string("xml: ") + result.description();
    pugi::xml_node root = doc.document_element();
    if (!root) return std::string("xml: no root element");
    // Goes one level deep. An element that holds just further elements yields an empty text, and
    // attributes are not read.
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        out.emplace_back(child.name(), child.text().get());
    }
    repairFieldTexts(out);
    return std::nullopt;
}

const std::string* findFieldText(const FieldTexts& texts, std::string_view key) {
    const std::string* folded = nullptr;
    // Runs backwards so the last duplicate wins. A match that differs in case is only remembered,
    // since an exact one may stand earlier: with name=a, NAME=b and key "name" the result is "a".
    // The pointer refers into `texts` and holds while that is unchanged.
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
        if (it->first == key) return &it->second;
        if (!folded && iequals(it->first, key)) folded = &it->second;
    }
    return folded;
}

json::DecodeError invalidFieldText(std::string_view key, std::string_view text) {
    return "invalid value \"" + std::string(text) + "\" for field \"" + std::string(key) + "\"";
}

// The result tells whether the text was recognised; the value goes to `out`, which is untouched
// otherwise. Other spellings, such as "yes" or "tRUE", are refused, and so is an empty text, which
// assignFieldText handles before calling.
bool parseBoolText(std::string_view text, bool& out) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
        out = true;
        return true;
    }
    if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
        out = false;
        return true;
    }
    return false;
}

}  // namespace detail

}  // namespace http
