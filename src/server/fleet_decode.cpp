// The JSON decoders of the fleet records, instantiated once here so that the parser's
// headers stay out of the handler files.
#include "json/reader.h"
#include "server/fleet.h"

template json::DecodeError json::decode<server::Agent>(std::string_view, server::Agent&);
template json::DecodeError json::decode<server::Alert>(std::string_view, server::Alert&);
