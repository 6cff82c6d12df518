/*
 * Answers TLS handshakes with certificates that a single worker thread reads from the cache or
 * orders. GetCertificate replies at once from entries_ when it can; otherwise it parks the
 * callback in the name's entry and queues the name. The worker takes names off the queue, stores
 * each outcome under mu_ and then calls the parked callbacks with the lock released. Between names
 * it queues the certificates that are due for renewal. Challenge certificates have their own map
 * and mutex, apart from that state.
 */
#include "cmd/acme/manager.h"

#include "cmd/logger/logger.h"
#include "pkg/base/ascii.h"

namespace vorerero::acme {

const Error ErrCacheMiss = errors::New("acme: certificate cache miss");
const Error ErrNoServerName = errors::New("acme: the handshake names no server");
const Error ErrHostNotAllowed = errors::New("acme: the name is not one of the hostnames");
const Error ErrNoChallenge = errors::New("acme: no validation in progress for the name");

namespace {

// Removes one final dot and lowers the case, so "S3.Vorerero.Test." and "s3.vorerero.test" share
// one entry. The keys of hosts_, entries_ and challenges_ must all pass through here, or lookups
// miss.
std::string canonicalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return ascii::ToLower(name);
}

constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";

}  // namespace

// A 90-day certificate is renewed 30 days ahead, on day 60; one of 30 days is renewed 10 days
// ahead, on day 20. std::min needs its type spelled out because the two durations differ in type.
std::chrono::system_clock::time_point RenewalTime(const LeafInfo& leaf) {
  auto before =
      std::min<std::chrono::system_clock::duration>(std::chrono::hours(24 * 30), (leaf.NotAfter - leaf.NotBefore) / 3);
  return leaf.NotAfter - before;
}

// hosts_ is built from opts_, not from the moved-from parameter, and relies on opts_ being
// declared first. The worker starts in the body, when the members it uses are initialised.
Manager::Manager(ManagerOptions opts, std::pair<Context, CancelFunc> life)
    : opts_(std::move(opts)),
      hosts_([&] {
        std::set<std::string> s;
        for (const auto& h : opts_.Hosts) s.insert(canonicalName(h));
        return s;
      }()),
      ctx_(std::move(life.first)),
      cancel_(std::move(life.second)) {
  worker_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

// Cancelling the context comes first, so that an order or cache call under way can end early.
// Assigning an empty jthread joins the worker, which fails the handshakes still waiting before it
// exits.
Manager::~Manager() {
  cancel_();
  worker_.request_stop();
  wake_.notify_all();
  worker_ = {};
}

size_t Manager::OrdersStarted() const {
  std::lock_guard lock(mu_);
  return orders_;
}

// done runs on the caller's thread when the answer is known at once, and on the worker when the
// handshake has to wait. The host check comes before entries_ is touched, so names chosen by
// clients cannot make the map grow.
void Manager::GetCertificate(const cmd::ClientHelloInfo& hello, cmd::CertificateCallback done) {
  if (hello.ServerName.empty()) return done(Unexpected(ErrNoServerName));
  const std::string name = canonicalName(hello.ServerName);
  if (!hosts_.contains(name)) return done(Unexpected(ErrHostNotAllowed));
  if (hello.ACMEChallenge) {
    std::shared_ptr<const cmd::TLSCertificate> c;
    {
      std::lock_guard lock(challengeMu_);
      if (auto it = challenges_.find(name); it != challenges_.end()) c = it->second;
    }
    if (!c) return done(Unexpected(ErrNoChallenge));
    return done(std::move(c));
  }
  const auto now = opts_.Now();
  std::shared_ptr<const cmd::TLSCertificate> ready;
  Error failed;
  {
    std::lock_guard lock(mu_);
    entry& e = entries_[name];
    // A valid certificate is looked at before the last failure, so a failed renewal stays
    // invisible to handshakes until the certificate expires.
    if (e.cert && now < e.leaf.NotAfter) {
      ready = e.cert;
    } else if (e.failedAt && now < *e.failedAt + opts_.FailureBackoff) {
      failed = e.lastErr;
    } else {
      e.waiting.push_back(std::move(done));
      // queued stays set from here until the worker has finished with the name, not just until it
      // leaves the queue. Handshakes that arrive during an order therefore only add a callback.
      if (!e.queued) {
        e.queued = true;
        queue_.push_back(name);
        wake_.notify_one();
      }
      return;
    }
  }
  // Callbacks are called after mu_ is released; one that came back into the manager under the lock
  // would deadlock.
  if (ready) return done(std::move(ready));
  done(Unexpected(failed));
}

// The manager passes itself to the client as the challenge responder, so this map is filled during
// an order, while GetCertificate reads it from handshake threads.
void Manager::Put(const std::string& name, std::shared_ptr<const cmd::TLSCertificate> cert) {
  std::lock_guard lock(challengeMu_);
  challenges_[canonicalName(name)] = std::move(cert);
}

void Manager::Remove(const std::string& name) {
  std::lock_guard lock(challengeMu_);
  challenges_.erase(canonicalName(name));
}

// The first deadline is already past, so a check for renewals happens at once unless names are
// queued. Queued names go first, one per round, and mu_ is not held while obtain does its slow
// work.
void Manager::run(const std::stop_token& stop) {
  auto nextRenewalCheck = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    std::string name;
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, stop, nextRenewalCheck, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) break;
      if (!queue_.empty()) {
        name = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    // An empty name means that the wait ended by its deadline with nothing queued.
    if (!name.empty()) {
      obtain(name);
      continue;
    }
    queueRenewals();
    nextRenewalCheck = std::chrono::steady_clock::now() + opts_.RenewCheckInterval;
  }
  // Handshakes still waiting fail rather than wait forever.
  std::vector<cmd::CertificateCallback> left;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, e] : entries_) {
      for (auto& w : e.waiting) left.push_back(std::move(w));
      e.waiting.clear();
    }
  }
  for (auto& w : left) w(Unexpected(errors::New("acme: the certificate manager stopped")));
}

// Only names that already have a certificate are considered. With a back-off of 60 seconds, a
// failing renewal is tried about once a minute even if checks are more frequent. No notify is
// needed: the worker itself runs this and looks at the queue next.
void Manager::queueRenewals() {
  const auto now = opts_.Now();
  std::lock_guard lock(mu_);
  for (auto& [name, e] : entries_) {
    if (!e.cert || e.queued || now < RenewalTime(e.leaf)) continue;
    if (e.failedAt && now < *e.failedAt + opts_.FailureBackoff) continue;
    e.queued = true;
    queue_.push_back(name);
  }
}

// Only the worker calls this, so client_ needs no lock. A failure returns null and keeps nothing,
// so the next order tries again.
Client* Manager::client() {
  if (client_) return client_.get();
  // The account key: the cached one, else a new one that is cached.
  auto pem = opts_.CertCache->Get(ctx_, kAccountKeyEntry);
  std::optional<ECKey> key;
  if (pem) {
    auto k = ECKey::FromPEM(*pem);
    if (!k) {
      logger::LogIf(ctx_, errors::Errorf("acme: the cached account key: {}", k.error()));
      return nullptr;
    }
    key = std::move(*k);
  } else if (errors::Is(pem.error(), ErrCacheMiss)) {
    auto k = ECKey::Generate();
    if (!k) return nullptr;
    // The key is stored before it is used, so no client ever works with an account key that the
    // next start could not find.
    if (Error err = opts_.CertCache->Put(ctx_, kAccountKeyEntry, k->PEM())) {
      logger::LogIf(ctx_, errors::Errorf("acme: storing the account key: {}", err));
      return nullptr;
    }
    key = std::move(*k);
  } else {
    logger::LogIf(ctx_, errors::Errorf("acme: reading the account key: {}", pem.error()));
    return nullptr;
  }
  client_ = std::make_unique<Client>(opts_.Client, std::move(*key));
  return client_.get();
}

// An entry is the key PEM followed by the chain, cut at the first certificate marker. Both halves
// must parse, so a damaged entry becomes an error here instead of reaching a handshake.
Result<std::pair<std::shared_ptr<const cmd::TLSCertificate>, LeafInfo>> Manager::parseCached(const std::string& name,
                                                                                             const std::string& data) {
  auto at = data.find(kCertBegin);
  if (at == std::string::npos) return Unexpected(errors::Errorf("acme: the cached entry of {} holds no chain", name));
  auto cert = std::make_shared<const cmd::TLSCertificate>(
      cmd::TLSCertificate{.CertPEM = data.substr(at), .KeyPEM = data.substr(0, at)});
  if (auto k = ECKey::FromPEM(cert->KeyPEM); !k) return Unexpected(k.error());
  auto leaf = ParseLeaf(cert->CertPEM);
  if (!leaf) return Unexpected(leaf.error());
  return std::pair{cert, *leaf};
}

Result<std::pair<std::shared_ptr<const cmd::TLSCertificate>, LeafInfo>> Manager::order(const std::string& name) {
  {
    // Counted before the client exists, so an attempt that fails for want of an account key counts
    // too.
    std::lock_guard lock(mu_);
    ++orders_;
  }
  Client* c = client();
  if (c == nullptr) return Unexpected(errors::New("acme: no account key"));
  auto issued = c->Obtain(ctx_, name, *this);
  if (!issued) return Unexpected(issued.error());
  // Parsed before the chain is moved into the result below.
  auto leaf = ParseLeaf(issued->ChainPEM);
  if (!leaf) return Unexpected(leaf.error());
  // A certificate that cannot be kept is still served; the next start
  // orders again.
  if (Error err = opts_.CertCache->Put(ctx_, name, issued->KeyPEM + issued->ChainPEM)) {
    logger::LogIf(ctx_, errors::Errorf("acme: storing the certificate of {}: {}", name, err));
  }
  return std::pair{std::make_shared<const cmd::TLSCertificate>(cmd::TLSCertificate{
                       .CertPEM = std::move(issued->ChainPEM), .KeyPEM = std::move(issued->KeyPEM)}),
                   *leaf};
}

// The cache is consulted only on the first use of a name; renewals and retries after a failed
// order go straight to order().
void Manager::obtain(const std::string& name) {
  bool firstUse = false;
  {
    std::lock_guard lock(mu_);
    firstUse = !std::exchange(entries_[name].cacheRead, true);
  }
  Result<std::pair<std::shared_ptr<const cmd::TLSCertificate>, LeafInfo>> got = Unexpected(ErrCacheMiss);
  if (firstUse) {
    auto data = opts_.CertCache->Get(ctx_, name);
    if (!data && !errors::Is(data.error(), ErrCacheMiss)) {
      // The store did not answer: what it holds is unknown, and an order
      // would count against the authority's limits for a certificate that
      // may well be there. The waiting handshakes fail; the next one reads
      // again.
      return failUnread(name, errors::Errorf("acme: reading the cached certificate of {}: {}", name, data.error()));
    }
    if (data) {
      got = parseCached(name, *data);
      if (!got) logger::LogIf(ctx_, errors::Errorf("acme: the cached certificate of {}: {}", name, got.error()));
    }
    // An unusable or expired one is ordered anew; one due for renewal is
    // served while the renewal runs.
    if (got && opts_.Now() >= got->second.NotAfter) got = Unexpected(ErrCacheMiss);
  }
  // Reached without a result after a cache miss, for an unusable or expired entry, and on later
  // uses of the name.
  if (!got) got = order(name);
  std::vector<cmd::CertificateCallback> waiting;
  {
    // Clearing queued, taking the callbacks and storing the outcome happen under one lock. A
    // handshake thus either is in waiting now or sees the new state; none is left behind.
    std::lock_guard lock(mu_);
    entry& e = entries_[name];
    e.queued = false;
    waiting.swap(e.waiting);
    if (got) {
      e.cert = got->first;
      e.leaf = got->second;
      e.failedAt.reset();
      e.lastErr = {};
    } else {
      e.failedAt = opts_.Now();
      e.lastErr = got.error();
    }
  }
  if (!got) logger::LogIf(ctx_, errors::Errorf("acme: obtaining a certificate for {}: {}", name, got.error()));
  // A renewal that failed leaves the current certificate served.
  for (auto& w : waiting) {
    if (got) {
      w(got->first);
    } else {
      w(Unexpected(got.error()));
    }
  }
}

// Sets no failedAt, so there is no back-off, and clears cacheRead so that the next handshake reads
// the store again instead of ordering.
void Manager::failUnread(const std::string& name, const Error& err) {
  logger::LogIf(ctx_, err);
  std::vector<cmd::CertificateCallback> waiting;
  {
    std::lock_guard lock(mu_);
    entry& e = entries_[name];
    e.queued = false;
    e.cacheRead = false;
    waiting.swap(e.waiting);
  }
  for (auto& w : waiting) w(Unexpected(err));
}

}  // namespace vorerero::acme
