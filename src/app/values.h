#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/services.h"
#include "base/error.h"
#include "dav/property_store.h"
#include "frame/config.h"
#include "frame/principal.h"
#include "frame/metrics.h"
#include "http/server.h"
#include "http/tls_certificates.h"
#include "remote/session_pool.h"
#include "ssh/dial_settings.h"

// The values the service is made of, each built from the settings. What a builder finds wrong
// beyond the settings' own parsing is added to warnings, one line each, for the log after the
// banner.
using Warnings = std::vector<std::string>;

ssh::DialSettings dialSettings(const Config& c, Warnings& warnings);
remote::PoolSettings poolSettings(const Config& c);
// What the pool tells the metrics; empty when they are off.
remote::PoolObserver poolObserver(Metrics* metrics);
RequestLimits requestLimits(const Config& c);
// The server's options; with metrics, every request is counted under its route's label; with tls
// (which must outlive the server), HTTPS alone.
http::ServerOptions serverOptions(const Config& c, Warnings& warnings, Metrics* metrics,
                                  http::TlsCertificates* tls = nullptr);
// The rights of API_KEY's "default": a list with a name that is no right fails, so that a typo
// never grants what was not meant.
Result<RightSet> defaultKeyRights(const Config& c);
// With TLS_CERT_FILE and TLS_KEY_FILE, the certificate pair the listener serves, read now (what is
// worth a warning at start goes to warnings; later reloads log through logLine); none when both
// are empty. An error when only one is set or the pair does not load: the process ends rather
// than serve plain HTTP where HTTPS was asked for.
Result<std::unique_ptr<http::TlsCertificates>> tlsCertificates(const Config& c, Warnings& warnings);
// Where to listen, as the server takes it ("host:port": a name is resolved and each of its
// addresses bound; an empty host: every interface).
std::string listenAddress(const Config& c);
// The dead properties WebDAV keeps: with WEBDAV on, the SQLite file of WEBDAV_PROPERTIES, its rows
// those of the relayed SFTP account (an error when it cannot be opened: the process ends); off, an
// empty store in memory, and no file is made.
Result<std::unique_ptr<dav::PropertyStore>> propertyStore(const Config& c);
