// What the fuzz targets share: the input as bytes, and writing the converted records out as
// the query API and the attribute columns do, so that every field a conversion fills from the
// input also passes through the JSON writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "json/writer.h"

namespace fuzz {

inline std::string_view inputBytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A fixed arrival time keeps a run reproducible (records without a time of their own take it).
inline base::Instant receivedAt() { return base::Instant::fromUnixSeconds(1700000000); }

template <class Record>
void writeRecords(const std::vector<Record>& records) {
    std::string out;
    for (const Record& record : records) {
        out.clear();
        json::appendRecord(out, record);
    }
}

}  // namespace fuzz
