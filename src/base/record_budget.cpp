/*
 * Keeps a byte count per thread that a scope object starts and clears; once one charge fails,
 * later ones in that scope fail too.
 */
#include "base/record_budget.h"

namespace base {

namespace {
struct Charge {
    bool active = false;
    bool exceeded = false;
    size_t bytes = 0;
};
thread_local Charge charge;
}  // namespace

RecordBudgetScope::RecordBudgetScope() { charge = Charge{true, false, 0}; }

RecordBudgetScope::~RecordBudgetScope() { charge = Charge{}; }

bool chargeRecords(size_t bytes) {
    if (!charge.active) return true;
    // Subtracting cannot wrap, as the count never passes the limit; adding a huge `bytes` could.
    if (charge.exceeded || bytes > kMaxRecordBytes - charge.bytes) {
        charge.exceeded = true;
        return false;
    }
    charge.bytes += bytes;
    return true;
}

bool recordBudgetExceeded() { return charge.exceeded; }

std::string recordBudgetText() {
    return "the request's records would take more than " + std::to_string(kMaxRecordBytes >> 20) +
           " MiB";
}

}  // namespace base
