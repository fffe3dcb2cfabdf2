// The JSON decoders of the account and API-key request bodies, instantiated once.
#include "auth/auth_records.h"
#include "json/reader.h"

template json::DecodeError json::decode<auth::LoginRequest>(std::string_view, auth::LoginRequest&);
template json::DecodeError json::decode<auth::RegisterRequest>(std::string_view,
                                                               auth::RegisterRequest&);
template json::DecodeError json::decode<auth::CreateAPIKeyRequest>(std::string_view,
                                                                   auth::CreateAPIKeyRequest&);
