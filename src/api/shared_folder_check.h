#pragma once

#include <string>

#include "base/error.h"
#include "remote/session_pool.h"

// The server's path of a confined session's shared folder, or what makes it unusable, in the
// words listings give: it cannot be resolved ("the shared folder X cannot be used: no such
// file"), or it is no folder.
Result<std::string> usableSharedFolder(remote::SftpSession& session, const remote::PoolSettings& settings);

// With a shared folder set, checks it once on a session of the pool and logs a warning when it
// cannot be used; a server that cannot be reached is not the folder's fault and says nothing here.
void warnOfUnusableSharedFolder(remote::SessionPool& sessions);
