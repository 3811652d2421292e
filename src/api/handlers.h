#pragma once

#include "api/services.h"

// The handlers of the route table (api/routes.h), one file each.
void handleHealth(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleReady(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleTest(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleList(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleDownload(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleContent(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleLink(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleArchive(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleWhoami(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
// PUT and DELETE of /api/sftp/file, by method (api/file_route.cpp).
void handleFile(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleFilePut(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
// Resumable uploads (api/tus.cpp): POST to kUploadsPath creates one; HEAD, PATCH and DELETE go to
// the URL it gave, or a POST that names one of them in X-HTTP-Method-Override.
inline constexpr std::string_view kUploadsPath = "/api/sftp/uploads";
inline constexpr std::string_view kUploadMethods = "POST, HEAD, PATCH, DELETE";
void handleUploads(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
// What an OPTIONS request to the uploads' routes is told of them.
void tusOptions(const Services& s, http::ResponseWriter& w);
void handleMetrics(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleMkdir(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleMove(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleCopy(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
// The DELETE of /api/sftp/file (src/api/delete.cpp).
void handleFileDelete(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
