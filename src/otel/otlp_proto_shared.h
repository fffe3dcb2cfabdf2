// The protobuf messages the three OTLP exports share: Resource, InstrumentationScope, and
// KeyValue with its AnyValue, read into either value model (the trace model's AnyValue, or
// the plain value of logs and metrics). Each reader takes the bytes of one message and throws
// as described in otlp_proto_fields.h.
#pragma once

#include <string_view>
#include <vector>

#include "otel/otlp_proto_fields.h"
#include "otel/otlp_request.h"
#include "otel/otlp_values.h"

namespace otel::proto {

// AnyValue nesting deeper than this makes a request undecodable; it also bounds the
// recursion, the only one in the readers.
inline constexpr int kMaxValueDepth = 64;

void readResource(std::string_view bytes, Resource& out);
void readScope(std::string_view bytes, InstrumentationScope& out);

// Trace model: intValue as decimal text; kvlistValue and bytesValue checked, then dropped.
void readKeyValue(std::string_view bytes, KeyValue& out);

// Logs and metrics: the plain value; `depth` is the level of this AnyValue, 1 at the top.
void readAttribute(std::string_view bytes, Attribute& out);
void readPlainValue(std::string_view bytes, json::Value& out, int depth);

// The envelope every export shares: the request holds resource messages (1), each a resource
// (1) and scope messages (2), each a scope (1) and the items (2) that `readOne` reads.
struct EnvelopeNames {
    const char* request;
    const char* resource;
    const char* scope;
};

template <class Request, class ResourceOf, class ScopeOf, class Item>
struct Envelope {
    std::vector<ResourceOf> Request::*resources;
    std::vector<ScopeOf> ResourceOf::*scopes;
    std::vector<Item> ScopeOf::*items;
    void (*readOne)(std::string_view, Item&);
    EnvelopeNames names;

    // The whole request into `out` (emptied first), or the error text.
    json::DecodeError decode(std::string_view bytes, Request& out) const {
        out = {};
        return decodeGuarded([&] { read(bytes, out); });
    }

  private:
    void read(std::string_view bytes, Request& out) const {
        pbf_reader r{bytes};
        while (r.next()) {
            if (r.tag() == 1) {
                readItem(r, names.request, out.*resources,
                         [this](std::string_view b, ResourceOf& item) { readResource(b, item); });
            } else {
                skipField(r);
            }
        }
    }

    void readResource(std::string_view bytes, ResourceOf& out) const {
        pbf_reader r{bytes};
        while (r.next()) {
            switch (r.tag()) {
                case 1:
                    proto::readResource(lengthField(r, names.resource), out.Resource);
                    break;
                case 2:
                    readItem(r, names.resource, out.*scopes,
                             [this](std::string_view b, ScopeOf& item) { readScope(b, item); });
                    break;
                default:
                    skipField(r);
            }
        }
    }

    void readScope(std::string_view bytes, ScopeOf& out) const {
        pbf_reader r{bytes};
        while (r.next()) {
            switch (r.tag()) {
                case 1:
                    proto::readScope(lengthField(r, names.scope), out.Scope);
                    break;
                case 2:
                    readItem(r, names.scope, out.*items, readOne);
                    break;
                default:
                    skipField(r);
            }
        }
    }
};

}  // namespace otel::proto
