#pragma once

#include "base/error.h"
#include "http/response_writer.h"

// Replies to a write that failed with the failure envelope and the error's text (the server's
// own words where it gave any), and returns the status it sent:
//   403  a permission the server denied, or a path outside the key's folder
//   404  the file, or the folder it goes in, is not there
//   409  something in the way: a file that exists, a folder not empty, a path that changed while
//        it was used; 412 instead for a file that exists when precondition is set (the request
//        said If-None-Match: *)
//   503  no session could be had in time (with Retry-After)
//   507  no space left on the server, or a quota reached
//   500  anything else
int writeFailure(http::ResponseWriter& w, const Error& err, bool precondition = false);

// The status writeFailure sends for err (for a caller that records it before replying).
int writeFailureStatus(const Error& err, bool precondition = false);
