// Request bodies: the Content-Type rule, undoing Content-Encoding (order, errors, the size
// bound against compression bombs) and form / XML / JSON decoding into a described record,
// invalid UTF-8 repaired alike.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <tuple>
#include <vector>

#include "http/context.h"
#include "json/reader.h"

namespace {

// Holds one member for each sort of value the tests convert: text, 64-bit and 32-bit integers, a
// double, a flag, a timestamp and a list. The defaults matter, because cases that fail expect Name
// to be still empty afterwards.
struct Sample {
    std::string Name;
    int64_t Count = 0;
    int32_t Small = 0;
    double Ratio = 0;
    bool On = false;
    base::Instant At;
    std::vector<std::string> Tags;
};

}  // namespace

template <>
struct json::Describe<Sample> {
    // These lower-case keys are what the bodies below are matched against. Keys such as "COUNT",
    // "Count" and "NAME" reach the same members by case folding.
    static constexpr auto fields =
        std::make_tuple(json::field("name", &Sample::Name), json::field("count", &Sample::Count),
                        json::field("small", &Sample::Small), json::field("ratio", &Sample::Ratio),
                        json::field("on", &Sample::On), json::field("at", &Sample::At),
                        json::field("tags", &Sample::Tags));
};

// The instantiation has to follow the Describe specialization it depends on, and it has to stand
// outside the unnamed namespace because the template belongs to json.
template json::DecodeError json::decode<Sample>(std::string_view, Sample&);

namespace {

using http::BodyKind;

// 50 * 1024 * 1024 bytes. The error text expected in the bomb test spells this number out, so the
// two change together.
constexpr size_t kLimit = 52428800;

// zlib's deflate with the given windowBits: 16+15 gzip, 15 zlib, -15 raw.
std::string compress(std::string_view in, int windowBits) {
    // Zeroing the stream leaves its allocator pointers null, which tells zlib to use its default
    // ones.
    z_stream zs{};
    // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size for the parameters set just above, so it must come
    // after deflateInit2. With that much room a single Z_FINISH call completes the stream.
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
    // zlib may declare next_in as non-const, hence the cast; deflate only reads from it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // The bound is usually larger than the real output. Without the trim, the leftover NUL bytes
    // would follow the stream as trailing data.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}
std::string gzip(std::string_view in) { return compress(in, 16 + 15); }

// Made with BrotliEncoderCompress at quality 11.
const std::string kBrotliHello(
    "\x0f\x06\x80\x68\x65\x6c\x6c\x6f\x2c\x20\x62\x72\x6f\x74\x6c\x69\x03",
    17);  // "hello, brotli"
const std::string kBrotliThousandA("\x1f\xe7\x03\xf8\x25\xc2\xa2\xb1\x40\x20\x34", 11);
// The explicit length is essential here: the seventh byte is \x00, where construction from a plain
// C string would stop.
const std::string kBrotli60MBZeros(
    "\xcf\xff\xff\x7f\xf8\x27\x00\xe2\xb1\x40\x20\xf7\xfe\x9f\xff\xff\xff\xf0\x4f\x00\xc4\x61"
    "\x01\x80\xee\xfd\x3f\xff\xff\xff\xe1\x9f\x00\x88\xc3\x22\x00\xdd\xfb\xff\xfc\xff\xff\xc5"
    "\x3f\x01\x10\x87\x05\x00\xba\xf7\xbf",
    53);

// Case, surrounding blanks and parameters after ';' make no difference. The format is looked for
// in the subtype, so "json/text" is unsupported, and a "+xml" suffix outweighs "json" before it.
TEST(BodyKind, FollowsTheContentTypeRule) {
    const std::vector<std::pair<std::string, BodyKind>> cases = {
        {"application/json", BodyKind::kJson},
        {"Application/JSON; charset=utf-8", BodyKind::kJson},
        {"application/vnd.api+json; charset=utf-8", BodyKind::kJson},
        {"application/problem+json", BodyKind::kJson},
        {"text/json", BodyKind::kJson},
        {"  application/json  ", BodyKind::kJson},
        {"application/x-ndjson", BodyKind::kJson},
        // The '+' counts only ahead of ';'.
        {"text/plain; x=a+json", BodyKind::kUnsupported},
        {"application/json+xml", BodyKind::kXml},
        {"application/atom+xml", BodyKind::kXml},
        {"text/xml; charset=utf-8", BodyKind::kXml},
        {"application/xml", BodyKind::kXml},
        {"application/x-www-form-urlencoded", BodyKind::kForm},
        {"multipart/form-data; boundary=xyz", BodyKind::kForm},
        {"text/plain", BodyKind::kUnsupported},
        {"application/octet-stream", BodyKind::kUnsupported},
        {"json/text", BodyKind::kUnsupported},
        {"", BodyKind::kUnsupported},
    };
    for (const auto& [type, kind] : cases) EXPECT_EQ(http::bodyKindOf(type), kind) << type;
}

// The list names the codings in the order they were applied, so the last is undone first.
TEST(Decompress, UndoesTheListedEncodingsFromTheLast) {
    const std::string text = "{\"name\":\"compressed\"}";
    struct Case {
        std::string encoding;
        std::string body;
    };
    // "deflate" stands for both the zlib-wrapped and the raw format, so the decoder has to tell
    // them apart. In "deflate, gzip, deflate" the outer zlib layer comes off first, then gzip,
    // then the raw deflate stream. The two-member case splits the text after nine characters; a
    // decoder that stopped at the first member would return only {"name":" and lose the rest.
    const std::vector<Case> cases = {
        {"gzip", gzip(text)},
        {"GZIP", gzip(text)},
        {"gzip", gzip(text.substr(0, 9)) + gzip(text.substr(9))},  // two gzip members
        {"deflate", compress(text, 15)},
        {"deflate", compress(text, -15)},  // raw deflate, as some clients send it
        {"identity", text},
        {"", text},
        {"gzip, deflate", compress(gzip(text), 15)},
        {" deflate ,gzip", gzip(compress(text, 15))},
        {"deflate, gzip, deflate", compress(gzip(compress(text, -15)), 15)},
        {"identity, gzip", gzip(text)},
        {"gzip, identity", gzip(text)},
    };
    for (const Case& k : cases) {
        // decompressBody replaces the string it is given, so each case works on a copy. A result
        // of nullopt means success.
        std::string body = k.body;
        EXPECT_EQ(http::decompressBody(k.encoding, body, kLimit), std::nullopt) << k.encoding;
        EXPECT_EQ(body, text) << k.encoding;
    }
    for (const char* encoding : {"br", "brotli", "Br"}) {
        std::string body = kBrotliHello;
        EXPECT_EQ(http::decompressBody(encoding, body, kLimit), std::nullopt);
        EXPECT_EQ(body, "hello, brotli");
    }
    std::string layered = gzip(kBrotliHello);
    EXPECT_EQ(http::decompressBody("br, gzip", layered, kLimit), std::nullopt);
    EXPECT_EQ(layered, "hello, brotli");

    // Undone in the listed order, a body compressed twice does not decode.
    for (const auto& [encoding, body] :
         {std::pair<std::string, std::string>{"gzip, br", gzip(kBrotliHello)},
          {"deflate, gzip", compress(gzip(text), 15)}}) {
        // With "gzip, br" the header claims brotli was applied last, but the outer layer is gzip,
        // so the brotli decoder is handed gzip bytes. The second pair hands zlib bytes to the gzip
        // decoder in the same way.
        std::string wrong = body;
        EXPECT_NE(http::decompressBody(encoding, wrong, kLimit), std::nullopt) << encoding;
    }
}

TEST(Decompress, FailsOnBadData) {
    const std::string good = gzip("some text that is long enough");
    // A gzip member ends in an 8-byte trailer of checksum and length. Cutting 6 bytes leaves the
    // compressed data whole and damages only the trailer, so producing all of the text is not
    // enough to succeed. Further members may follow the first, but other bytes may not. In "gzip,
    // zstd" the unsupported coding is met first, although the gzip layer is sound.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gzip", "not gzip at all"},
        {"gzip", good.substr(0, good.size() - 6)},  // truncated
        {"gzip", good + "trailing junk"},
        {"deflate", "\xff\xfe\xfd garbage"},
        {"br", "\xff\xff\xff\xff"},
        {"br", kBrotliHello.substr(0, 8)},
        {"compress", good},
        {"gzip, zstd", good},
    };
    for (const auto& [encoding, data] : cases) {
        std::string body = data;
        auto error = http::decompressBody(encoding, body, kLimit);
        EXPECT_TRUE(error.has_value()) << encoding;
    }
    std::string body = good;
    EXPECT_EQ(http::decompressBody("zstd", body, kLimit),
              std::optional<std::string>("unsupported Content-Encoding: zstd"));
}

TEST(Decompress, NeverInflatesBeyondTheLimit) {
    const std::string thousand(1000, 'a');
    const std::vector<std::pair<std::string, std::string>> codecs = {
        {"gzip", gzip(thousand)},
        {"deflate", compress(thousand, 15)},
        {"deflate", compress(thousand, -15)},
        {"br", kBrotliThousandA},
    };
    // The limit is inclusive: 1000 bytes pass with a limit of 1000 and fail with 999.
    for (const auto& [encoding, data] : codecs) {
        std::string body = data;
        EXPECT_EQ(http::decompressBody(encoding, body, 1000), std::nullopt) << encoding;
        EXPECT_EQ(body, thousand);
        // The first call left the decompressed text in body, so the compressed bytes must be
        // restored before the second.
        body = data;
        EXPECT_EQ(http::decompressBody(encoding, body, 999),
                  std::optional<std::string>("decompressed body exceeds 999 bytes"))
            << encoding;
    }

    // 60 MB of zeros, a few kilobytes on the wire.
    z_stream zs{};
    // Streaming avoids building the whole input in memory: the same 1 MiB buffer is fed 60 times,
    // giving 62914560 bytes, above the 52428800 of kLimit.
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0');
    std::string bomb(1 << 20, '\0');
    // The output pointer is set once, because deflate advances it from call to call and the
    // compressed result fits in this one buffer.
    zs.next_out = reinterpret_cast<Bytef*>(bomb.data());
    zs.avail_out = static_cast<uInt>(bomb.size());
    for (int i = 0; i < 60; ++i) {
        // Each call consumes the whole input, so pointer and count are reset every pass. Only the
        // last pass finishes the stream.
        zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
        zs.avail_in = static_cast<uInt>(zeros.size());
        ASSERT_EQ(deflate(&zs, i == 59 ? Z_FINISH : Z_NO_FLUSH), i == 59 ? Z_STREAM_END : Z_OK);
    }
    bomb.resize(zs.total_out);
    deflateEnd(&zs);
    // Shows that the compressed body is itself far below the limit, so the error expected below
    // must come from the inflated size.
    ASSERT_LT(bomb.size(), 100000u);

    for (const auto& [encoding, data] :
         {std::pair<std::string, std::string>{"gzip", bomb}, {"br", kBrotli60MBZeros}}) {
        std::string body = data;
        auto error = http::decompressBody(encoding, body, kLimit);
        EXPECT_EQ(error, std::optional<std::string>("decompressed body exceeds 52428800 bytes"))
            << encoding;
    }
}

TEST(FormBody, FillsFieldsByKey) {
    Sample s;
    s.Tags = {"kept"};
    // The '+' of the time offset is sent as %2B because a bare '+' in a form value means a space.
    // COUNT fills Count because no exact "count" key is present, and the unknown key is skipped
    // without an error.
    auto error = http::decodeForm(
        "Name=upper&name=a+b%21&COUNT=5&ratio=0.25&on=true&small=-3&"
        "at=2024-01-02T03:04:05.5%2B02:00&tags=x&unknown=1&name=later",
        false, "application/x-www-form-urlencoded", s);
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(s.Name, "later");  // exact key wins over a folded one; the later value wins
    EXPECT_EQ(s.Count, 5);
    EXPECT_EQ(s.Small, -3);
    EXPECT_EQ(s.Ratio, 0.25);
    EXPECT_TRUE(s.On);
    EXPECT_EQ(base::formatRFC3339(s.At), "2024-01-02T03:04:05.5+02:00");
    EXPECT_EQ(s.Tags, std::vector<std::string>{"kept"});  // lists are not form fields

    // 99999999999 would fit a 64-bit integer but exceeds the 32-bit maximum of 2147483647, so the
    // range check follows the type of the field.
    for (const char* bad :
         {"count=abc", "count=1.5", "small=99999999999", "ratio=x", "on=yes", "at=yesterday"}) {
        Sample t;
        EXPECT_NE(http::decodeForm(bad, false, "application/x-www-form-urlencoded", t),
                  std::nullopt)
            << bad;
    }
}

TEST(FormBody, ReadsMultipartParts) {
    // Text before the first delimiter is ignored, header names match in either case, and the name
    // parameter may be quoted or bare. The part with a filename is a file and fills no field,
    // whatever its content looks like.
    const std::string body =
        "preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
        "multi\r\nline\r\n"
        "--XyZ\r\n"
        "content-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n"
        "name=not-this\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=count\r\n\r\n"
        "42\r\n"
        "--XyZ--\r\n";
    Sample s;
    ASSERT_EQ(http::decodeForm(body, true, "multipart/form-data; boundary=\"XyZ\"", s),
              std::nullopt);
    // Only the line break directly before a delimiter belongs to that delimiter; the one inside
    // the value is kept.
    EXPECT_EQ(s.Name, "multi\r\nline");
    EXPECT_EQ(s.Count, 42);

    Sample t;
    // Without a boundary parameter the parts cannot be found, and a body that ends before a
    // delimiter closes its part is an error too.
    EXPECT_NE(http::decodeForm(body, true, "multipart/form-data", t), std::nullopt);
    EXPECT_NE(http::decodeForm("--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx",
                               true, "multipart/form-data; boundary=XyZ", t),
              std::nullopt);
}

TEST(XmlBody, FillsFieldsFromTheRootsChildren) {
    Sample s;
    // Only direct children of the root count, so the name inside deep does not overwrite the first
    // one. Element names fold case like form keys, as Count shows.
    ASSERT_EQ(http::decodeXml("<?xml version=\"1.0\"?><sample><name>x &amp; y</name>"
                              "<Count>3</Count><at>2024-05-06T07:08:09Z</at><deep><name>no</name>"
                              "</deep></sample>",
                              s),
              std::nullopt);
    EXPECT_EQ(s.Name, "x & y");
    EXPECT_EQ(s.Count, 3);
    EXPECT_EQ(base::formatRFC3339(s.At), "2024-05-06T07:08:09Z");

    Sample t;
    // The first two inputs fail as XML, by a mismatched end tag and a missing root; the third is
    // well formed and fails on converting its value.
    EXPECT_NE(http::decodeXml("<sample><name>x</sample>", t), std::nullopt);
    EXPECT_NE(http::decodeXml("", t), std::nullopt);
    EXPECT_NE(http::decodeXml("<sample><count>many</count></sample>", t), std::nullopt);
}

// Every decoder repairs its texts as the JSON reader does: each byte that begins no valid UTF-8
// sequence becomes U+FFFD, and valid texts stay as they are.
TEST(DecodeBody, InvalidUTF8BecomesTheReplacementCharacterInEveryBodyKind) {
    // FF and FE can never occur in UTF-8, C3 A9 is a valid two-byte letter, and E2 82 is a
    // three-byte sequence cut short. A hex escape runs on through any hex digits, so the character
    // after one must not be 0-9 or a-f.
    const std::string raw = "h\xff\xfe\xc3\xa9x\xe2\x82";
    // The cut sequence yields two replacement characters, one per byte, not one for the whole
    // fragment.
    const std::string repaired = "h\uFFFD\uFFFD\u00e9x\uFFFD\uFFFD";
    struct Case {
        const char* what;
        std::string contentType;
        std::string body;
        std::string name;
    };
    // The percent-encoded body is pure ASCII, so repair has to happen after the escapes are
    // undone. The character reference names code point U+00FF, which is valid and therefore stays,
    // unlike a raw FF byte.
    const std::vector<Case> cases = {
        {"json", "application/json", "{\"name\":\"" + raw + "\"}", repaired},
        {"urlencoded, percent-encoded", "application/x-www-form-urlencoded",
         "name=h%FF%FE%C3%A9x%E2%82", repaired},
        {"urlencoded, raw bytes", "application/x-www-form-urlencoded", "name=" + raw, repaired},
        {"multipart", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + raw + "\r\n--b--\r\n",
         repaired},
        {"xml", "application/xml", "<s><name>" + raw + "</name></s>", repaired},
        {"xml, a character reference", "text/xml", "<s><name>h&#xff;</name></s>", "h\u00ff"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        http::Context c;
        c.requestHeaders_ = {{"Content-Type", k.contentType}};
        c.body_ = k.body;
        Sample s;
        ASSERT_EQ(c.decodeBody(s), std::nullopt);
        EXPECT_EQ(s.Name, k.name);
    }

    // An error names the text as repaired.
    Sample s;
    // The value decodes to "1" and an FF byte, which is no integer. Quoting the repaired text
    // keeps the message itself valid UTF-8.
    EXPECT_EQ(http::decodeForm("count=1%FF", false, "application/x-www-form-urlencoded", s),
              std::optional<std::string>("invalid value \"1\uFFFD\" for field \"count\""));
}

TEST(DecodeBody, PicksTheDecoderAfterUndoingTheEncoding) {
    struct Case {
        std::vector<http::Header> headers;
        std::string body;
        std::optional<std::string> error;
        std::string name;
    };
    // Header names are found in any case. An unsupported or absent Content-Type gives the same
    // error. In the last case plain JSON is labelled gzip, so undoing the encoding fails and the
    // JSON decoder never fills the name.
    const std::vector<Case> cases = {
        {{{"Content-Type", "application/vnd.api+json; charset=utf-8"}},
         R"({"name":"json"})",
         std::nullopt,
         "json"},
        {{{"content-type", "application/json"}, {"Content-Encoding", "gzip"}},
         gzip(R"({"NAME":"zipped"})"),
         std::nullopt,
         "zipped"},
        {{{"Content-Type", "application/x-www-form-urlencoded"}},
         "name=form",
         std::nullopt,
         "form"},
        {{{"Content-Type", "text/xml"}}, "<s><name>xml</name></s>", std::nullopt, "xml"},
        {{{"Content-Type", "text/plain"}}, R"({"name":"x"})", "Unprocessable Entity", ""},
        {{}, R"({"name":"x"})", "Unprocessable Entity", ""},
        {{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
         R"({"name":"x"})",
         "gzip: incorrect header check",
         ""},
    };
    for (const Case& k : cases) {
        http::Context c;
        c.requestHeaders_ = k.headers;
        c.body_ = k.body;
        Sample s;
        auto error = c.decodeBody(s);
        EXPECT_EQ(error, k.error) << k.name;
        // Checked after failures as well, where the empty name shows that nothing was written to
        // it.
        EXPECT_EQ(s.Name, k.name);
    }

    http::Context c;
    c.requestHeaders_ = {{"Content-Type", "application/json"}};
    c.body_ = R"({"count":"five"})";
    Sample s;
    EXPECT_NE(c.decodeBody(s), std::nullopt);  // wrong JSON type fails the body
}

}  // namespace
