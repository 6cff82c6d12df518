// The own key manager's sealing and unsealing per second for 2048- and
// 4096-bit key-encryption keys. scripts/kms_bench.sh runs it beside
// `openssl speed rsa2048 rsa4096`: GenerateKey is one public-key operation
// (OpenSSL's "verify/s" column), UnsealKey one private-key operation
// ("sign/s").
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>

#include "pkg/secrets/kms/kms.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::kms {
namespace {

// One key manager, one uploaded key and one data key sealed under it, shared by both benchmarks.
struct fixture {
  std::shared_ptr<KMS> kms;
  std::string id;
  GeneratedKey sealed;
};

// The PEM is unencrypted, as neither cipher nor passphrase is given. data points into memory owned
// by b, so the copy must precede BIO_free.
std::string pemOfNewKey(unsigned bits) {
  EVP_PKEY* k = EVP_RSA_gen(bits);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return pem;
}

// Builds the fixture once per key size, which keeps slow RSA key generation out of the timed
// loops. The reference stays valid because std::map does not move its elements when others are
// inserted.
fixture& of(unsigned bits) {
  static std::map<unsigned, fixture> made;
  auto it = made.find(bits);
  if (it != made.end()) return it->second;
  fixture f;
  f.kms = NewVorereroKMS("bench", nullptr, secrets::NewMemoryStorage());
  // StoreKey belongs to a separate interface, so this casts across; a manager without it would
  // throw std::bad_cast.
  f.id = *dynamic_cast<KeyStorer&>(*f.kms).StoreKey(Context::Background(), pemOfNewKey(bits));
  f.sealed = *f.kms->GenerateKey(Context::Background(), f.id, {});
  return made.emplace(bits, std::move(f)).first->second;
}

void BM_GenerateKey(benchmark::State& state) {
  fixture& f = of(static_cast<unsigned>(state.range(0)));
  const Context ctx = Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(f.kms->GenerateKey(ctx, f.id, {}));
  state.SetItemsProcessed(state.iterations());
}

void BM_UnsealKey(benchmark::State& state) {
  fixture& f = of(static_cast<unsigned>(state.range(0)));
  const Context ctx = Context::Background();
  // Passes the same empty context the key was sealed with, since the context is bound into the
  // sealed form.
  for (auto _ : state) benchmark::DoNotOptimize(f.kms->UnsealKey(ctx, f.id, f.sealed.Sealed, {}));
  state.SetItemsProcessed(state.iterations());
}

// The arguments are key sizes in bits, and MinTime is in seconds.
BENCHMARK(BM_GenerateKey)->Arg(2048)->Arg(4096)->MinTime(2);
BENCHMARK(BM_UnsealKey)->Arg(2048)->Arg(4096)->MinTime(2);

}  // namespace
}  // namespace vorerero::kms
