// The web UI's routes.
#include "ui/site_routes.h"

#include "http/static_assets.h"
#include "ui/embedded_site.h"

namespace ui {

void registerRoutes(http::App& app) {
    app.use(embeddedSite().mount, {http::staticSiteStep(embeddedSite())});
}

}  // namespace ui
