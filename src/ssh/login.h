#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "base/error.h"
#include "ssh/client_key.h"
#include "ssh/setup_deadline.h"

namespace ssh {

// Who logs in, and with what.
struct Credentials {
  std::string User;
  std::string Password;
  // The private key, read at start-up; null when none is configured.
  std::shared_ptr<const ClientKey> Key;
  // Why the configured key cannot be used; when set, every login fails with it before connecting.
  std::string KeyError;
};

// One question of a keyboard-interactive round.
struct Prompt {
  std::string Text;
  bool Echo = false;
};

// How to answer a keyboard-interactive round: the password only to one question that hides what
// is typed, and only once (the same question again means the password was wrong: give up); an
// empty round with nothing; anything else is more than we know.
enum class KbdintAnswer { Nothing, Password, GiveUp, MoreThanAPassword };
KbdintAnswer answerFor(const std::vector<Prompt>& prompts, bool passwordSent);

// Logs in on a session whose host key has been checked: "none" first; then, with a key,
// "publickey"; then, when a password is set or no key is, "password" if the server offers it and
// "keyboard-interactive" if it offers that and the password did not do. Each call waits in short
// polls so that a server that has hung up, or the deadline, ends it.
// Errors: "ssh: unable to authenticate, ..." (authFailureText, ErrorKind::LoginRefused; or the
// questions asked beyond a password, or libssh's words for a round of questions it would not take
// in), the deadline's "ssh: no answer from the server during login after <n> s", or
// connectionFailure's text when libssh reports an error (the connection failed).
Result<void> logIn(ssh_session session, const Credentials& credentials, const SetupDeadline& deadline,
                   const std::function<std::string()>& connectionFailure);

}  // namespace ssh
