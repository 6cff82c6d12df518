// An ACME client (RFC 8555) that obtains a certificate for one DNS name with
// the TLS-ALPN-01 challenge (RFC 8737): directory, nonces (a badNonce
// answer is retried with the nonce it carries), an account under an ES256
// key with the terms of service agreed, order, authorization, challenge,
// finalize with a CSR, polling that honours Retry-After, and the chain.
// Orders, authorizations and the certificate are read by POST-as-GET.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cmd/acme/ec_key.h"
#include "cmd/acme/transport.h"
#include "cmd/server/certificate_source.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::acme {

// A problem document (RFC 7807) the server answered with.
struct Problem {
  std::string Type;  // "urn:ietf:params:acme:error:badNonce", ...
  std::string Detail;
  long Status = 0;
  std::string Message() const;
};

// Where the challenge certificates go while a validation runs: the TLS
// server answers "acme-tls/1" handshakes for name with it.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual void Put(const std::string& name, std::shared_ptr<const cmd::TLSCertificate> cert) = 0;
  virtual void Remove(const std::string& name) = 0;
};

struct Issued {
  std::string KeyPEM;    // the certificate's own P-256 key
  std::string ChainPEM;  // leaf first
};

struct ClientOptions {
  std::string DirectoryURL;
  std::shared_ptr<Transport> HTTP;
  // The longest wait for an authorization or the order to settle.
  std::chrono::seconds PollTimeout{120};
  // Waits shorter than a Retry-After of 0 or none.
  std::chrono::milliseconds DefaultPollInterval{1000};
  // badNonce answers retried per request.
  int MaxBadNonceRetries = 20;
};

// Thread safety: none; the caller serialises.
class Client {
 public:
  Client(ClientOptions opts, ECKey accountKey);

  // Registers the account (once) and obtains a certificate for name.
  Result<Issued> Obtain(const Context& ctx, const std::string& name, ChallengeResponder& responder);

  // The account URL once registered, else "".
  const std::string& AccountURL() const { return kid_; }

 private:
  Error loadDirectory(const Context& ctx);
  Error ensureAccount(const Context& ctx);
  Result<std::string> takeNonce(const Context& ctx);
  // A signed POST (payload "" is a POST-as-GET); an error status becomes
  // the Problem it carries.
  Result<HTTPReply> post(const Context& ctx, const std::string& url, const std::string& payload);
  // POST-as-GET of url until its "status" leaves pending/processing.
  Result<std::string> poll(const Context& ctx, const std::string& url, std::string* body);
  Error authorize(const Context& ctx, const std::string& authzURL, ChallengeResponder& responder);

  ClientOptions opts_;
  ECKey key_;
  std::string newNonceURL_, newAccountURL_, newOrderURL_;
  std::string nonce_;  // the last Replay-Nonce not used yet
  std::string kid_;
};

// Seconds of a Retry-After value (delta-seconds or an HTTP date) from now;
// nullopt when absent or unreadable.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace vorerero::acme
