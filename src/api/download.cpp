#include "api/handlers.h"
#include "frame/reply.h"

void handleDownload(http::ResponseWriter& w, const http::Request&) { writeError(w, 501, "Not implemented"); }
