/*
 * Sets up throwaway nodes and certificates for tests, each set under a fresh directory in /tmp
 * that its owner's destructor deletes. Cluster nodes run inside the calling process on ports the
 * system picks, so their addresses are known only after Start. The certificate half builds keys
 * and certificates in memory with OpenSSL and writes them out as PEM files. When a later step of
 * either factory fails, the same destructors undo what was built so far.
 */
#include "tarnel/node/testing/local_cluster.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <tuple>

namespace tarnel::node::testing {

namespace {

// mkdtemp overwrites the X's in place, so tmpl is both the template and the resulting path.
vorerero::Result<std::string> tempDir(const char* prefix) {
  std::string tmpl = fmt::format("/tmp/{}.XXXXXX", prefix);
  if (!mkdtemp(tmpl.data())) return vorerero::Unexpected(vorerero::errors::New("mkdtemp failed"));
  return tmpl;
}

}  // namespace

vorerero::Result<std::unique_ptr<LocalCluster>> LocalCluster::Start(size_t n, const Options& options) {
  auto root = tempDir("tarnel-nodes");
  if (!root) return vorerero::Unexpected(root.error());
  // From here c owns the directory: an early return below also ends the nodes already started and
  // deletes root_.
  std::unique_ptr<LocalCluster> c(new LocalCluster(*root));
  for (size_t i = 0; i < n; ++i) {
    Options o = options;
    o.dir = fmt::format("{}/node{}", c->root_, i);
    o.listen = "127.0.0.1:0";
    auto node = Node::Start(o);
    if (!node) return vorerero::Unexpected(node.error());
    c->nodes_.push_back(*std::move(node));
  }
  return c;
}

LocalCluster::~LocalCluster() {
  // Left to member destruction, the nodes would still exist while their directories are deleted
  // below.
  nodes_.clear();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::vector<std::string> LocalCluster::Addresses() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->Address());
  return out;
}

// Faults are cleared before the restart. The first failed restart ends the loop and leaves the
// later nodes as they were.
vorerero::Error LocalCluster::Heal() {
  for (auto& n : nodes_) {
    n->SetFaults({});
    if (vorerero::Error e = n->Restart()) return e;
  }
  return {};
}

int64_t LocalCluster::ActiveStreams() const {
  int64_t total = 0;
  for (const auto& n : nodes_) total += n->ActiveStreams();
  return total;
}

namespace {

// Owns both handles. The OpenSSL free functions accept null, so a partly filled pki can be
// destroyed too.
struct pki {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~pki() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A self-signed certificate is its own issuer here. X509_add_ext stores a copy, so ext is still
// ours to free.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn, signed by issuer (self-signed when issuer is null).
void makeCert(pki& out, const char* cn, const pki* issuer, bool ca, const char* san) {
  out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  out.cert = X509_new();
  // One issuer must not give two certificates the same serial number, so the counter lives across
  // calls.
  static long serial = 1;
  // Versions count from 0: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 24L * 3600);
  // Points into the certificate, so the entry added next changes out.cert itself.
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_set_pubkey(out.cert, out.key);
  X509* signer = issuer ? issuer->cert : out.cert;
  addExt(out.cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) addExt(out.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) addExt(out.cert, signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
}

vorerero::Error writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return vorerero::errors::Errorf("cannot write {}", path);
  bool ok = (!cert || PEM_write_X509(f, cert) == 1) &&
            (!key || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  // fclose stands first so that the file is closed even after a failed write; it also reports
  // errors that show up only when the buffer is flushed.
  ok = std::fclose(f) == 0 && ok;
  return ok ? vorerero::Error() : vorerero::errors::Errorf("cannot write {}", path);
}

}  // namespace

vorerero::Result<std::unique_ptr<TestCerts>> TestCerts::Make() {
  auto dir = tempDir("tarnel-certs");
  if (!dir) return vorerero::Unexpected(dir.error());
  auto t = std::make_unique<TestCerts>();
  // Set before anything can fail, so that the destructor removes the directory on an early return.
  t->dir = *dir;
  pki ca, node, client, other;
  // The authority has to exist before node and client, which are signed with its key. That key is
  // never written to a file.
  makeCert(ca, "tarnel test CA", nullptr, true, nullptr);
  makeCert(node, "node", &ca, false, "IP:127.0.0.1,DNS:localhost");
  makeCert(client, "client", &ca, false, nullptr);
  makeCert(other, "other CA", nullptr, true, nullptr);
  t->caFile = t->dir + "/ca.pem";
  t->nodeCert = t->dir + "/node.pem";
  t->nodeKey = t->dir + "/node.key";
  t->clientCert = t->dir + "/client.pem";
  t->clientKey = t->dir + "/client.key";
  t->otherCaFile = t->dir + "/other-ca.pem";
  using file = std::tuple<std::string, X509*, EVP_PKEY*>;
  const std::vector<file> files{{t->caFile, ca.cert, nullptr},       {t->nodeCert, node.cert, nullptr},
                                {t->nodeKey, nullptr, node.key},     {t->clientCert, client.cert, nullptr},
                                {t->clientKey, nullptr, client.key}, {t->otherCaFile, other.cert, nullptr}};
  for (const auto& [path, cert, key] : files) {
    if (vorerero::Error e = writePem(path, cert, key)) return vorerero::Unexpected(e);
  }
  return t;
}

TestCerts::~TestCerts() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace tarnel::node::testing
