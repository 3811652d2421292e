#pragma once

#include "api/services.h"

// The handlers of the route table (api/routes.h), one file each.
void handleHealth(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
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
void handleMetrics(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleMkdir(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleMove(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleCopy(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
// The DELETE of /api/sftp/file (src/api/delete.cpp).
void handleFileDelete(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
