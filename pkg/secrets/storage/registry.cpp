// The process-wide registry of secrets storages by id.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/secrets/storage/secrets.h"

namespace vorerero::secrets {

namespace {

struct secretStorageMap {
  std::shared_mutex mu;  // guards m
  // Held by pointer: a caller's copy of the pointer stays valid while the
  // storage is registered.
  std::map<std::string, std::shared_ptr<SecretsStorage>> m;
};

std::mutex registryMu;  // guards registry's creation and reset
std::unique_ptr<secretStorageMap> registry;

// The registry, made on first use.
secretStorageMap& created() {
  std::lock_guard lock(registryMu);
  if (!registry) registry = std::make_unique<secretStorageMap>();
  return *registry;
}

secretStorageMap* existing() {
  std::lock_guard lock(registryMu);
  return registry.get();
}

}  // namespace

Error InitStorages(const std::vector<SecretsStorage>& storages) {
  secretStorageMap& r = created();
  {
    std::unique_lock lock(r.mu);
    for (auto& [id, s] : r.m) (void)s->Teardown();
    r.m.clear();
  }
  for (const SecretsStorage& s : storages) VORERERO_RETURN_IF_ERROR(AddStorage(s));
  return {};
}

Error AddStorage(const SecretsStorage& s) {
  secretStorageMap* r = existing();
  if (!r) return InitStorages({s});
  std::unique_lock lock(r->mu);
  if (r->m.contains(s.ID())) return errors::New(fmt::format("secrets storage with id {:?} already exist", s.ID()));
  r->m.emplace(s.ID(), std::make_shared<SecretsStorage>(s));
  return {};
}

Result<std::shared_ptr<SecretsStorage>> Storage(const std::string& id) {
  secretStorageMap* r = existing();
  if (!r) return Unexpected(errors::New("secrets storage service not initialised"));
  std::shared_lock lock(r->mu);
  auto it = r->m.find(id);
  if (it == r->m.end()) return Unexpected(errors::New(fmt::format("secrets storage with id {:?} not found", id)));
  return it->second;
}

void ResetStoragesForTest() {
  std::lock_guard lock(registryMu);
  registry.reset();
}

}  // namespace vorerero::secrets
