#pragma once

#include "http/router.h"

// Registers the browser page: "/ui/" (index.html) and "/ui/<name>" for each file built in from
// web/, and "/ui" as a redirect to "/ui/". The files need no key; the page's API calls do.
void registerUI(http::Router& router);
