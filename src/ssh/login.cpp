#include "ssh/login.h"

#include "base/quote.h"
#include "ssh/error_text.h"

namespace ssh {

namespace {

// Rounds of keyboard-interactive questions we go through before giving up on a server that keeps asking.
constexpr int kMaxKbdintRounds = 8;

// Authentication outcomes beyond libssh's own.
constexpr int kDeadlinePassed = -100;
// libssh refused what the server sent (e.g. more questions than it holds, a packet larger than it
// reads) with a fatal error, but left the call pending: waiting on would only reach the deadline.
constexpr int kRefusedByLibssh = -101;

class Login {
 public:
  Login(ssh_session session, const Credentials& credentials, const SetupDeadline& deadline,
        const std::function<std::string()>& connectionFailure)
      : s_(session), credentials_(credentials), deadline_(deadline), connectionFailure_(connectionFailure) {
    attempt_.HaveKey = credentials.Key != nullptr;
  }

  Result<void> run() {
    int rc = call("none", [&] { return ssh_userauth_none(s_, nullptr); });
    if (auto end = settled(rc)) return *end;

    if (credentials_.Key && offers(SSH_AUTH_METHOD_PUBLICKEY)) {
      rc = call("publickey", [&] { return ssh_userauth_publickey(s_, nullptr, credentials_.Key->key()); });
      if (auto end = settled(rc)) return *end;
    }
    const bool usePassword = !credentials_.Password.empty() || !credentials_.Key;
    if (usePassword && offers(SSH_AUTH_METHOD_PASSWORD)) {
      rc = call("password", [&] { return ssh_userauth_password(s_, nullptr, credentials_.Password.c_str()); });
      if (auto end = settled(rc)) return *end;
    }
    if (usePassword && offers(SSH_AUTH_METHOD_INTERACTIVE)) {
      if (auto end = keyboardInteractive()) return *end;
    }
    return fail(authFailureText(attempt_), ErrorKind::LoginRefused);
  }

 private:
  bool offers(int method) const { return (attempt_.Offered & static_cast<unsigned>(method)) != 0; }

  // Runs one authentication call to its end. SSH_AUTH_AGAIN means only that the short poll ran
  // out; the call is resumed while the connection is up, the deadline has not passed and libssh
  // has not failed it.
  template <class Call>
  int resume(Call call) {
    const std::string errorBefore = ssh_get_error(s_);
    int rc;
    do {
      rc = call();
    } while (rc == SSH_AUTH_AGAIN && ssh_is_connected(s_) != 0 && !deadline_.passed() && !failedSince(errorBefore));
    if (rc != SSH_AUTH_AGAIN) return rc;
    if (failedSince(errorBefore)) return kRefusedByLibssh;
    return deadline_.passed() && ssh_is_connected(s_) != 0 ? kDeadlinePassed : SSH_AUTH_ERROR;
  }

  // libssh has set a fatal error other than the one it held before.
  bool failedSince(const std::string& errorBefore) const {
    return ssh_get_error_code(s_) == SSH_FATAL && errorBefore != ssh_get_error(s_);
  }

  template <class Call>
  int call(const char* method, Call c) {
    attempt_.Attempted.emplace_back(method);
    return resume(c);
  }

  // The end of the login when rc decides it; otherwise notes what the server still offers.
  std::optional<Result<void>> settled(int rc) {
    switch (rc) {
      case SSH_AUTH_SUCCESS: return Result<void>{};
      case kDeadlinePassed: return fail(deadline_.silence("login"));
      case SSH_AUTH_ERROR:
      case kRefusedByLibssh: return fail(connectionFailure_());
      default:
        // Denied, or partly accepted (the server wants one more method): go on with what it lists.
        attempt_.Offered = static_cast<unsigned>(ssh_userauth_list(s_, nullptr));
        return std::nullopt;
    }
  }

  std::vector<Prompt> prompts() const {
    std::vector<Prompt> out;
    const int n = ssh_userauth_kbdint_getnprompts(s_);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* text = ssh_userauth_kbdint_getprompt(s_, static_cast<unsigned>(i), &echo);
      out.push_back(Prompt{text != nullptr ? text : "", echo != 0});
    }
    return out;
  }

  std::optional<Result<void>> keyboardInteractive() {
    int rc = call("keyboard-interactive", [&] { return ssh_userauth_kbdint(s_, nullptr, nullptr); });
    bool passwordSent = false;
    for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
      const std::vector<Prompt> asked = prompts();
      const KbdintAnswer answer =
          round < kMaxKbdintRounds ? answerFor(asked, passwordSent) : KbdintAnswer::MoreThanAPassword;
      if (answer == KbdintAnswer::GiveUp) break;
      if (answer == KbdintAnswer::MoreThanAPassword) {
        std::vector<std::string> texts;
        for (const Prompt& p : asked) texts.push_back(p.Text);
        return fail(attemptedMethodsText(attempt_) + ", the server asked for more than a password: " +
                    quotedList(texts));
      }
      if (answer == KbdintAnswer::Password) {
        ssh_userauth_kbdint_setanswer(s_, 0, credentials_.Password.c_str());
        passwordSent = true;
      }
      rc = resume([&] { return ssh_userauth_kbdint(s_, nullptr, nullptr); });
    }
    if (rc == SSH_AUTH_INFO) return std::nullopt;  // asked for the password again: it was wrong
    if (rc == kRefusedByLibssh) {
      // A round libssh would not take in is none that a password answers.
      return fail(attemptedMethodsText(attempt_) + ", the server asked for more than a password: " +
                  quoted(ssh_get_error(s_)));
    }
    return settled(rc);
  }

  ssh_session s_;
  const Credentials& credentials_;
  const SetupDeadline& deadline_;
  const std::function<std::string()>& connectionFailure_;
  LoginAttempt attempt_;
};

}  // namespace

KbdintAnswer answerFor(const std::vector<Prompt>& prompts, bool passwordSent) {
  if (prompts.empty()) return KbdintAnswer::Nothing;
  if (prompts.size() == 1 && !prompts.front().Echo) return passwordSent ? KbdintAnswer::GiveUp : KbdintAnswer::Password;
  return KbdintAnswer::MoreThanAPassword;
}

Result<void> logIn(ssh_session session, const Credentials& credentials, const SetupDeadline& deadline,
                   const std::function<std::string()>& connectionFailure) {
  return Login(session, credentials, deadline, connectionFailure).run();
}

}  // namespace ssh
