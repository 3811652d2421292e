#pragma once

#include <string_view>

#include "http/response_writer.h"

// The routes that signed links lead to.
inline constexpr std::string_view kDownloadRoute = "/api/sftp/download";
inline constexpr std::string_view kArchiveRoute = "/api/sftp/archive";

// The API endpoints; each is registered behind the access guard.
void handleTest(http::ResponseWriter& w, const http::Request& r);      // /api/sftp/test
void handleList(http::ResponseWriter& w, const http::Request& r);      // /api/sftp/list
void handleDownload(http::ResponseWriter& w, const http::Request& r);  // /api/sftp/download
void handleContent(http::ResponseWriter& w, const http::Request& r);   // /api/sftp/content
void handleLink(http::ResponseWriter& w, const http::Request& r);      // /api/sftp/link
void handleArchive(http::ResponseWriter& w, const http::Request& r);   // /api/sftp/archive
void handleWhoami(http::ResponseWriter& w, const http::Request& r);    // /api/sftp/whoami
