#include "api/download.h"
#include "dav/dav_request.h"

namespace dav {

// A file's bytes as the download route gives them: ranges, validators, 304.
void davGet(DavRequest& q) { sendFile(q.api(), q.Who, q.W, q.R, q.Path); }

}  // namespace dav
