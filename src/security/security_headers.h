// The security-headers step: fixed browser-hardening response headers, HSTS only behind an
// HTTPS proxy, and no Server header.
#pragma once

#include <string>
#include <vector>

#include "http/context.h"

namespace security {

http::Step SecurityHeaders();

// The request's protocol as the forwarding headers tell it, every peer being trusted as a
// proxy: "http" unless X-Forwarded-Proto, X-Forwarded-Protocol (value up to the first comma),
// X-Forwarded-Ssl "on" or X-Url-Scheme say otherwise; the last of them wins.
std::string forwardedProtocol(const std::vector<http::Header>& requestHeaders);

}  // namespace security
