/*
 * Checks that the shared folder resolves, can be looked up and is a folder. The first function
 * returns the reason to its caller, and the second turns that reason into a logged warning.
 */
#include "api/shared_folder_check.h"

#include "base/log.h"
#include "base/quote.h"

Result<std::string> usableSharedFolder(remote::SftpSession& session, const remote::PoolSettings& settings) {
  // In a confined session the client's root stands for the shared folder itself.
  auto real = session.resolve("/");
  if (!real) return real;
  auto stat = session.stat(*real);
  if (!stat) return fail(stat.error().wrap("the shared folder " + settings.SharedFolder + " cannot be used"));
  if (!stat->IsDir) return fail("the shared folder " + settings.SharedFolder + " cannot be used: it is not a folder");
  return real;
}

void warnOfUnusableSharedFolder(remote::SessionPool& sessions) {
  // Without a shared folder there is nothing to check, so no session is taken.
  if (sessions.settings().SharedFolder.empty()) return;
  auto session = sessions.acquire();
  if (!session || !(*session)->confined()) return;
  if (auto folder = usableSharedFolder(**session, sessions.settings()); !folder) {
    // The text carries the server's own words: quoted, as in the access log.
    logWarning("SFTP_ROOT: " + quoted(folder.error().Text) + "; every request will fail until this is fixed",
               {{"setting", "SFTP_ROOT"}, {"error", folder.error().Text}});
  }
}
