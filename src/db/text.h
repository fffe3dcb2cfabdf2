// libpq's own messages made fit for one log line.
#pragma once

#include <string>
#include <string_view>

namespace db {

// libpq ends its messages with a newline and breaks long ones into tab-indented lines
// ("...failed: Connection refused\n\tIs the server running..."): trims the ends and folds
// every line break with the indentation after it into one blank.
inline std::string foldMessage(std::string_view text) {
    std::string out;
    bool pendingBlank = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || ((c == '\t' || c == ' ') && pendingBlank)) {
            pendingBlank = true;
            continue;
        }
        if (pendingBlank && !out.empty()) out += ' ';
        pendingBlank = false;
        out += c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    size_t start = out.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : out.substr(start);
}

}  // namespace db
