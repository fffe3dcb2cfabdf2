// In-memory JSON values: the one conversion that needs the time formatting.
#include "json/value.h"

namespace json {

Value::Value(const base::Instant& t) : v_(base::formatRFC3339(t)) {}

}  // namespace json
