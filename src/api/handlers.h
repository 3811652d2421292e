#pragma once

#include "api/query_params.h"
#include "api/services.h"

// The handlers of the route table (api/routes.h), one file each, with the query parameters each
// reads (read through queryParam, so that no other can be).
void handleHealth(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleReady(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kTestQuery[] = {{"host"}, {"port"}, {"username"}, {"password"}};
void handleTest(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kListQuery[] = {{"path"}, {"ext"}};
void handleList(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kDownloadQuery[] = {{"path"}, {"inline"}};
void handleDownload(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kContentQuery[] = {{"path"}, {"lines"}};
void handleContent(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kLinkQuery[] = {{"path"}, {"route"}, {"expires_in"}, {"inline"}};
void handleLink(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kArchiveQuery[] = {{"path"}, {"format"}};
void handleArchive(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
// The API document (api/api_document.cpp), at kApiDocumentPath.
inline constexpr std::string_view kApiDocumentPath = "/api/openapi.json";
void handleApiDocument(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleWhoami(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kFileQuery[] = {{"path"}, {"recursive", "DELETE"}};
// PUT and DELETE of /api/sftp/file, by method (api/file_route.cpp).
void handleFile(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
void handleFilePut(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
// Resumable uploads (api/tus.cpp): POST to kUploadsPath creates one; HEAD, PATCH and DELETE go to
// the URL it gave, or a POST that names one of them in X-HTTP-Method-Override.
inline constexpr std::string_view kUploadsPath = "/api/sftp/uploads";
inline constexpr std::string_view kUploadMethods = "POST, HEAD, PATCH, DELETE";
// Only the POST that creates one reads ?path= (the folder of a filename in Upload-Metadata).
inline constexpr QueryParam kUploadsQuery[] = {{"path", "POST"}};
void handleUploads(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
// What an OPTIONS request to the uploads' routes is told of them.
void tusOptions(const Services& s, http::ResponseWriter& w);
void handleMetrics(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kMkdirQuery[] = {{"path"}, {"parents"}};
void handleMkdir(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kMoveQuery[] = {{"from"}, {"to"}, {"overwrite"}};
void handleMove(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
inline constexpr QueryParam kCopyQuery[] = {{"from"}, {"to"}};
void handleCopy(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
// The DELETE of /api/sftp/file (src/api/delete.cpp).
void handleFileDelete(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r);
