#include "api/handlers.h"

// One route for a file's writes: the method says which.
void handleFile(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  if (r.Method == "PUT") return handleFilePut(s, who, w, r);
  if (r.Method == "DELETE") return handleFileDelete(s, who, w, r);
}
