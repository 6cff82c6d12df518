/*
 * Keeps a Vault client logged in from a thread of its own. Login starts a loginTask and waits for
 * its first outcome; the task logs in, puts the token into the shared client, lets TokenRenewer
 * extend the lease for as long as it can, revokes the token and logs in again. Later errors have
 * no waiting caller and go to the background handler. Stopping cancels the one context that the
 * task's waits observe, then joins the thread.
 */
#include "pkg/secrets/auth/login.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace vorerero::secrets::auth {

namespace {

std::mutex handlerMu;  // guards handler
BackgroundErrorFunc handler;

// Copies the handler under the lock but calls it outside, so a handler may install another one
// without deadlocking on handlerMu.
void background(const Error& err) {
  BackgroundErrorFunc f;
  {
    std::lock_guard lock(handlerMu);
    f = handler;
  }
  if (f) {
    f(err);
    return;
  }
  fmt::print(stderr, "vault login: {}\n", err.Message());
}

// A lease beyond this is waited on as this long: the server's number must
// not overflow the wait into a renewal loop without pause.
constexpr int64_t kLongestLeaseSeconds = int64_t{10} * 365 * 24 * 3600;

// Multiplies before dividing to keep milliseconds: a lease of 10 seconds gives 20000 / 3 = 6666
// ms.
std::chrono::milliseconds twoThirds(int64_t leaseSeconds) {
  return std::chrono::milliseconds(std::min(leaseSeconds, kLongestLeaseSeconds) * 2000 / 3);
}

// Revocation after the task's context ended still gets a bounded chance.
constexpr auto kRevokeTimeout = std::chrono::seconds(5);

class loginTask {
 public:
  loginTask(std::shared_ptr<vault::Client> client, VaultAuthType type, std::chrono::nanoseconds delay,
            std::vector<std::string> creds)
      : client_(std::move(client)), type_(std::move(type)), delay_(delay), creds_(std::move(creds)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }

  // self must own this object; the thread's copy keeps the members alive while run uses them.
  void start(const std::shared_ptr<loginTask>& self) {
    thread_ = std::thread([self] { self->run(); });
  }

  Error awaitFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_.has_value(); });
    return *first_;
  }

  // Cancels before joining, or the join could wait forever on a healthy task. joinMu_ admits one
  // caller at a time, and later ones find nothing left to join. A call from the task's own thread,
  // such as from a background handler, only cancels, as a thread cannot join itself.
  void stop() {
    cancel_();
    std::lock_guard lock(joinMu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  // Keeps the first outcome only and returns whether this was it, which tells run where an error
  // should go.
  bool report(const Error& err) {
    std::lock_guard lock(mu_);
    if (first_) return false;
    first_ = err;
    cv_.notify_all();
    return true;
  }

  void run() {
    for (;;) {
      if (ctx_.Done()) return;
      if (type_ == "noauth") {
        report({});
        ctx_.Wait();
        return;
      }
      // This and the following checks come before any login, so bad settings become the first
      // outcome and there is no token to revoke.
      if (type_ != "approle") {
        report(errors::Errorf("unsupported auth type: {}", type_));
        return;
      }
      if (creds_.size() < 2) {
        report(errors::New("missing credentials for vault"));
        return;
      }
      if (delay_.count() == 0) {
        report(errors::New("retry delay must be non-zero"));
        return;
      }
      if (delay_.count() < 0) {
        report(errors::New("retry delay must not be negative"));
        return;
      }
      auto reply = appRoleLogin(ctx_, creds_[0], creds_[1], *client_);
      if (!reply) {
        // A failed first login cancels the task, since Login hands the error to its caller. Once a
        // login has succeeded, failures are retried after delay_ instead.
        if (report(reply.error())) {
          cancel_();
        } else if (!ctx_.Done()) {
          background(reply.error());
        }
        ctx_.WaitFor(delay_);
        continue;
      }
      // The token goes in before success is reported, because Login's caller may use the client as
      // soon as it returns.
      client_->SetToken(reply->Auth->ClientToken);
      report({});
      TokenRenewer renewer(*client_, *reply->Auth);
      Error ended = renewalLoop(ctx_, renewer);
      // Reached both after a stop and when renewal ended, so the old token is given up before
      // another login. The result is ignored and holds up neither path.
      auto [revokeCtx, done] = Context::WithTimeout(Context::Background(), kRevokeTimeout);
      (void)client_->Write(revokeCtx, "auth/token/revoke-self", vault::json::object());
      done();
      // renewalLoop returns no error only when ctx_ has ended.
      if (!ended) return;
      background(ended);
      ctx_.WaitFor(delay_);
    }
  }

  std::shared_ptr<vault::Client> client_;
  const VaultAuthType type_;
  const std::chrono::nanoseconds delay_;
  const std::vector<std::string> creds_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::mutex mu_;  // guards first_
  std::condition_variable cv_;
  std::optional<Error> first_;
  std::mutex joinMu_;  // guards thread_ while joining
  std::thread thread_;
};

}  // namespace

void SetBackgroundErrorHandlerForTest(BackgroundErrorFunc f) {
  std::lock_guard lock(handlerMu);
  handler = std::move(f);
}

Result<vault::Secret> appRoleLogin(const Context& ctx, const std::string& roleID, const std::string& secretID,
                                   vault::Logical& v) {
  VORERERO_TRY(auto reply, v.Write(ctx, "auth/approle/login", {{"role_id", roleID}, {"secret_id", secretID}}));
  if (!reply) return Unexpected(errors::New("secret empty"));
  // A login without a token would leave requests to go out unauthenticated.
  if (!reply->Auth || reply->Auth->ClientToken.empty()) return Unexpected(errors::New("auth empty"));
  return std::move(*reply);
}

Error TokenRenewer::Run(const Context& ctx, const std::function<void()>& onRenewal) {
  const int64_t increment = auth_.LeaseDuration;
  int64_t lease = auth_.LeaseDuration;
  bool renewable = auth_.Renewable;
  for (;;) {
    if (lease <= 0) {
      // A token without a lease never expires: nothing to renew.
      ctx.Wait();
      return ctx.Err();
    }
    if (ctx.WaitFor(twoThirds(lease))) return ctx.Err();
    // Tested after the wait, so a token that cannot be renewed is still used for two thirds of its
    // lease.
    if (!renewable) return {};
    auto reply = v_.Write(ctx, "auth/token/renew-self", {{"increment", increment}});
    // Comes before the reply is examined, so that a write cut short by cancellation is not taken
    // for a failed renewal.
    if (ctx.Done()) return ctx.Err();
    if (!reply) return reply.error();
    if (!*reply || !(*reply)->Auth) return errors::New("token renewal returned no auth");
    if (onRenewal) onRenewal();
    lease = (*reply)->Auth->LeaseDuration;
    renewable = (*reply)->Auth->Renewable;
    // With 3600 seconds asked for and 1800 granted, the last wait is 1200 seconds.
    if (lease < increment) {
      // The maximum lifetime is near: this lease is the last one.
      if (ctx.WaitFor(twoThirds(lease))) return ctx.Err();
      return {};
    }
  }
}

Error renewalLoop(const Context& ctx, TokenRenewer& renewer) {
  Error err = renewer.Run(ctx, {});
  if (ctx.Done()) return {};
  // Turning a quiet end into an error makes the login task log in again instead of finishing.
  if (!err) return errors::New("renewer stopped unexpectedly");
  return err;
}

Result<std::function<void()>> Login(const std::shared_ptr<vault::Client>& client, const VaultAuthType& authType,
                                    std::chrono::nanoseconds retryDelay, const std::vector<std::string>& credentials) {
  auto task = std::make_shared<loginTask>(client, authType, retryDelay, credentials);
  task->start(task);
  if (Error err = task->awaitFirst()) {
    task->stop();
    return Unexpected(err);
  }
  // The function shares ownership of the task, so it stays callable after the thread has ended.
  return std::function<void()>([task] { task->stop(); });
}

}  // namespace vorerero::secrets::auth
