#pragma once

#include "http/response_writer.h"

// The four API endpoints; each is registered behind the access guard.
void handleTest(http::ResponseWriter& w, const http::Request& r);      // /api/sftp/test
void handleList(http::ResponseWriter& w, const http::Request& r);      // /api/sftp/list
void handleDownload(http::ResponseWriter& w, const http::Request& r);  // /api/sftp/download
void handleContent(http::ResponseWriter& w, const http::Request& r);   // /api/sftp/content
