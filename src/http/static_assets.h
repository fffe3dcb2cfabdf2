// Files served from memory: a single-page site mounted under one path (its page answers every
// path under the mount that names no file, so that the page's own links work when opened
// directly), with ETags, 304 answers and a gzip form chosen by Accept-Encoding.
#pragma once

#include <span>
#include <string_view>

#include "http/context.h"

namespace http {

struct StaticAsset {
    std::string_view path;  // below the mount, without the leading '/'
    std::string_view contentType;
    std::string_view etag;      // quoted entity tag of `bytes`
    std::string_view gzipEtag;  // quoted entity tag of `gzipped`; empty without it
    std::string_view bytes;
    std::string_view gzipped;  // empty when compressing would not make it smaller
};

struct StaticSite {
    std::string_view mount;      // e.g. "/ui"; GET of the mount itself redirects to "/ui/"
    std::string_view assetsDir;  // e.g. "assets/": a path below it that names no file is 404
    const StaticAsset* page;     // no-cache: browsers ask again with its ETag
    // Sorted by path. Their names carry a hash of their content, so they are cached for a
    // year and never asked again.
    std::span<const StaticAsset> files;
};

// Answers GET and HEAD under the site's mount; every other request, and every path outside
// the mount, goes on to the next step. A head step: it never reads the body.
Step staticSiteStep(const StaticSite& site);

// Whether an Accept-Encoding value accepts gzip (q > 0 for gzip, x-gzip or, when neither is
// named, "*").
bool acceptsGzip(std::string_view acceptEncoding);

// Whether an If-None-Match value names `etag` ("*", or one of a list, weak tags compared
// weakly).
bool noneMatchNames(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace http
