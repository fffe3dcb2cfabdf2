// The fleet records: registered agents and alerts.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "base/instant.h"
#include "json/record.h"

namespace server {

// Serves three ways: decoded from the registration body, filled from a table row, and written out
// as JSON. A new member therefore needs its entry in json::Describe below and, if stored, in the
// statements and column lists of the handlers.
struct Agent {
    std::string ID;
    std::string Hostname;
    std::string IP;
    std::string Version;
    std::string Status;
    base::Instant LastSeen;
    base::Instant CreatedAt;
};

struct Alert {
    std::string ID;
    std::string Name;
    std::string Severity;
    std::string Service;
    std::string Host;
    std::string Message;
    std::string Status;
    base::Instant FiredAt;
    // Empty while the alert has not been resolved.
    std::optional<base::Instant> ResolvedAt;
};

}  // namespace server

template <>
struct json::Describe<server::Agent> {
    using T = server::Agent;
    // These keys are the wire names for both reading and writing, so renaming one changes what
    // agents send and clients receive.
    static constexpr auto fields = std::make_tuple(
        json::field("id", &T::ID), json::field("hostname", &T::Hostname), json::field("ip", &T::IP),
        json::field("version", &T::Version), json::field("status", &T::Status),
        json::field("last_seen", &T::LastSeen), json::field("created_at", &T::CreatedAt));
};

template <>
struct json::Describe<server::Alert> {
    using T = server::Alert;
    // With kOmitEmpty an unresolved alert is written without a resolved_at key, rather than with a
    // null.
    static constexpr auto fields =
        std::make_tuple(json::field("id", &T::ID), json::field("name", &T::Name),
                        json::field("severity", &T::Severity), json::field("service", &T::Service),
                        json::field("host", &T::Host), json::field("message", &T::Message),
                        json::field("status", &T::Status), json::field("fired_at", &T::FiredAt),
                        json::field("resolved_at", &T::ResolvedAt, json::kOmitEmpty));
};
