// The certificate source of automatic certificates: for each allowed name
// a certificate from the cache, or else one order at the certificate
// authority however many handshakes wait for it, renewed in the background
// ahead of expiry. Handshakes that offer "acme-tls/1" get the challenge
// certificate of a validation in progress.
//
// Names are compared without case. A handshake without a server name, or
// for a name not allowed, fails at once without contacting the authority.
// A failed order fails its waiting handshakes, and for FailureBackoff
// after it the handshakes for that name fail with the same error without a
// new order. A cache that cannot be read fails the waiting handshakes
// without an order. Orders, cache reads and renewals run on one worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/acme/cache.h"
#include "cmd/acme/certificates.h"
#include "cmd/acme/client.h"
#include "cmd/server/certificate_source.h"

namespace vorerero::acme {

extern const Error ErrNoServerName;    // "acme: the handshake names no server"
extern const Error ErrHostNotAllowed;  // "acme: the name is not one of the hostnames"
extern const Error ErrNoChallenge;     // "acme: no validation in progress for the name"

// The cache entry of the account key.
inline constexpr const char* kAccountKeyEntry = "account.key";

struct ManagerOptions {
  std::vector<std::string> Hosts;
  std::shared_ptr<Cache> CertCache;
  // The client's settings; DirectoryURL and HTTP are required.
  ClientOptions Client;
  // The clock of expiry, renewal and the back-off.
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
  std::chrono::seconds FailureBackoff{60};
  // How often the worker looks for certificates due for renewal.
  std::chrono::milliseconds RenewCheckInterval{10000};
};

// When a certificate of that lifetime is renewed: 30 days before it
// expires, or a third of its lifetime before when that is shorter.
std::chrono::system_clock::time_point RenewalTime(const LeafInfo& leaf);

class Manager final : public cmd::CertificateSource, private ChallengeResponder {
 public:
  explicit Manager(ManagerOptions opts) : Manager(std::move(opts), Context::WithCancel(Context::Background())) {}
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void GetCertificate(const cmd::ClientHelloInfo& hello, cmd::CertificateCallback done) override;

  // Orders made so far (tests and the metrics of the checks).
  size_t OrdersStarted() const;

 private:
  Manager(ManagerOptions opts, std::pair<Context, CancelFunc> life);

  struct entry {
    std::shared_ptr<const cmd::TLSCertificate> cert;
    LeafInfo leaf;
    bool cacheRead = false;
    bool queued = false;
    std::vector<cmd::CertificateCallback> waiting;
    std::optional<std::chrono::system_clock::time_point> failedAt;
    Error lastErr;
  };

  void Put(const std::string& name, std::shared_ptr<const cmd::TLSCertificate> cert) override;
  void Remove(const std::string& name) override;

  void run(const std::stop_token& stop);
  // Worker: the cached entry on the first use of a name, else an order.
  void obtain(const std::string& name);
  Result<std::pair<std::shared_ptr<const cmd::TLSCertificate>, LeafInfo>> parseCached(const std::string& name,
                                                                                      const std::string& data);
  // Worker: the cache could not be read; the name's handshakes fail with
  // err and the next one reads the cache again.
  void failUnread(const std::string& name, const Error& err);
  Result<std::pair<std::shared_ptr<const cmd::TLSCertificate>, LeafInfo>> order(const std::string& name);
  void queueRenewals();
  Client* client();

  const ManagerOptions opts_;
  const std::set<std::string> hosts_;  // lower case
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Client> client_;  // the worker's

  mutable std::mutex mu_;  // guards entries_, queue_, orders_
  std::condition_variable_any wake_;
  std::map<std::string, entry> entries_;
  std::deque<std::string> queue_;
  size_t orders_ = 0;

  std::mutex challengeMu_;  // guards challenges_
  std::map<std::string, std::shared_ptr<const cmd::TLSCertificate>> challenges_;

  std::jthread worker_;  // last: stops before the members it uses go
};

}  // namespace vorerero::acme
