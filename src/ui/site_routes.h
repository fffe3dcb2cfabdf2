// The web UI's routes: GET and HEAD under /ui, public (the page signs in through the API).
#pragma once

#include "http/app.h"

namespace ui {

// Registers the UI under /ui. Register it after the security-headers step, so that its
// answers carry the Content-Security-Policy the page is written for; paths outside /ui are
// left to the rest of the table.
void registerRoutes(http::App& app);

}  // namespace ui
