// The memory the records decoded from one request may take. A decoder turns each element of a
// repeated field into a record of a fixed size, whatever the element's size on the wire, so a
// few bytes per empty element would otherwise ask for hundreds of bytes each: 50 MiB of "{},"
// become seventeen million spans, gigabytes of records. Legitimate requests take a few times
// their size on the wire, far below the limit.
#pragma once

#include <cstddef>
#include <string>

namespace base {

inline constexpr size_t kMaxRecordBytes = size_t{256} << 20;

// Counts the record memory of the decode running on this thread, from the scope's start to
// its end (decodes do not nest and never leave their thread). Outside a scope nothing is
// counted.
class RecordBudgetScope {
  public:
    RecordBudgetScope();
    ~RecordBudgetScope();
    RecordBudgetScope(const RecordBudgetScope&) = delete;
    RecordBudgetScope& operator=(const RecordBudgetScope&) = delete;
};

// Adds `bytes` to this thread's count: false once the count would pass kMaxRecordBytes (the
// bytes are then not added, and the decode is expected to stop).
bool chargeRecords(size_t bytes);

// Whether a charge of the current scope failed.
bool recordBudgetExceeded();

// "the request's records would take more than 256 MiB"
std::string recordBudgetText();

}  // namespace base
