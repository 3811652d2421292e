#pragma once

#include <cstdint>
#include <string_view>

// Whether the connection test may dial host:port under the policy of SFTP_TEST_OVERRIDES: "any"
// (or empty) allows every target, "none" none, otherwise a comma list of "host:port" patterns in
// which '*' stands for any run of characters ("*.example.com:22", "10.0.0.5:*"). Host names
// compare without regard to case. An item without a port matches nothing, so a mistyped list
// allows less, never more.
bool testTargetAllowed(std::string_view policy, std::string_view host, std::int64_t port);

// Whether the connection test may log in with a username or password the caller gives, under the
// same policy: every one but "none" allows it (a list of patterns names servers, not accounts).
bool testLoginAllowed(std::string_view policy);
