// Seeds the IAM tables of a server's database for end-to-end tests: one
// user with one access key whose secret is sealed in the server's default
// secrets storage, as the IAM service keeps it.
//
// Usage: iam_seed <properties file> <user> <access key> <secret key> [Active|Inactive]
#include <cstdio>

#include "cmd/bridge/bridge_config.h"
#include "cmd/startup/secrets_init.h"
#include "pkg/base/uuid.h"
#include "pkg/iamsys/models/users.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s props user key secret [status]\n", argv[0]);
    return 2;
  }
  const std::string user = argv[2], key = argv[3], secret = argv[4];
  const std::string status = argc > 5 ? argv[5] : "Active";
  auto ctx = Context::Background();
  auto facade = bridge::loadVorereroConfig(ctx, argv[1]);
  if (!facade) {
    std::fprintf(stderr, "config: %s\n", facade.error().Message().c_str());
    return 1;
  }
  startup::SecretsSettings s;
  s.SecretStorageInfo = [&](const Context& c) { return (*facade)->SecretStorageInfo(c); };
  s.SetSecretStorageInfo = [&](const Context& c, const std::string& t, const std::string& h) {
    return (*facade)->SetSecretStorageInfo(c, t, h);
  };
  s.Config = (*facade)->GetSecretsConfig();
  s.DB = (*facade)->DB();
  auto storage = startup::initDefaultSecretsStorage(ctx, s);
  if (!storage) {
    std::fprintf(stderr, "secrets: %s\n", storage.error().Message().c_str());
    return 1;
  }
  const pdb::DB db = (*facade)->DB();
  const std::string id = UUID::NewRandom().String();
  std::string lower = user;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto inserted = db.Exec(ctx,
                          "INSERT INTO iam_users (id, awsid, arn, name, ci_name, path, tags, create_date) "
                          "VALUES ($1::uuid, $2, $3, $4, $5, '/', '{}'::jsonb, now())",
                          id, "AIDA" + key, "arn:aws:iam::vorerero:user/" + user, user, lower);
  if (!inserted) {
    std::fprintf(stderr, "user: %s\n", inserted.error().Message().c_str());
    return 1;
  }
  inserted = db.Exec(ctx,
                     "INSERT INTO iam_access_keys (id, user_id, status, create_date, storage_id) "
                     "VALUES ($1, $2::uuid, $3, now(), 'default')",
                     key, id, status);
  if (!inserted) {
    std::fprintf(stderr, "key: %s\n", inserted.error().Message().c_str());
    return 1;
  }
  iamsys::models::SecretAccessKeyInfo info(key, id, secret);
  if (Error err = (*storage)->Write(ctx, "iam/key/" + key, info.MarshalJSON())) {
    std::fprintf(stderr, "secret: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
