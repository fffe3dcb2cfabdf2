// Any bytes as a JSON text read by json::parse into an in-memory value (as token headers and
// payloads are read), then written by the JSON writer.
//
// Properties: a text that parses is written as JSON that parses again and is written the
// same way (apart from what fuzz::comparableJSON allows for); a refused text always
// comes with a reason.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "json/parse.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto value = json::parse(fuzz::inputBytes(data, size), &error);
    if (!value) {
        fuzz::require(!error.empty(), "a refused text has a reason");
        return 0;
    }
    const std::string written = json::write(*value);

    auto again = json::parse(written, &error);
    fuzz::require(again.has_value(), "the written value parses", error, written);
    const std::string rewritten = json::write(*again);
    fuzz::require(fuzz::comparableJSON(rewritten) == fuzz::comparableJSON(written),
                  "the value is written the same after a round trip", rewritten, written);
    return 0;
}
