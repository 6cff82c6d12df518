// Gives a user a console password and prints a console login token for it,
// as the console's sign-in would issue one, for end-to-end tests of the
// console's endpoints before its sign-in exists.
//
// Usage: console_token <properties file> <user> <password|-> <lifetime seconds> [audience]
// "-" keeps the user's password (and its earlier tokens); a negative
// lifetime prints an expired token. With an audience it prints a download
// token (issuer = user) for that link instead.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pkg/auth/jwt.h"
#include "pkg/iamsys/handles.h"
#include "pkg/iamsys/service.h"
#include "pkg/secrets/storage/secrets.h"
#include "tests/e2e/seed_facade.h"
#include "tests/iamseed/iamseed.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s props user password lifetime\n", argv[0]);
    return 2;
  }
  const std::string user = argv[2], password = argv[3];
  const int64_t lifetime = std::atoll(argv[4]);
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  // The login profile's record goes to the storage registered as "default".
  if (Error err = secrets::InitStorages({*opened->secrets})) {
    std::fprintf(stderr, "secrets: %s\n", err.Message().c_str());
    return 1;
  }
  if (Error err = password == "-" ? Error{} : iamseed::SeedPassword(ctx, opened->facade->DB(), user, password)) {
    std::fprintf(stderr, "seed: %s\n", err.Message().c_str());
    return 1;
  }
  if (Error err = iamsys::Start(opened->facade->DB(), opened->secrets, opened->secrets->ID(), nullptr)) {
    std::fprintf(stderr, "iam: %s\n", err.Message().c_str());
    return 1;
  }
  auto [handle, code] = iamsys::GetUserHandleByName(ctx, user);
  if (code != iamsys::code::kNone || !handle) {
    std::fprintf(stderr, "no user %s\n", user.c_str());
    return 1;
  }
  auto sig = handle->Signature(ctx);
  if (!sig) {
    std::fprintf(stderr, "signature: %s\n", sig.error().Message().c_str());
    return 1;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auth::jwt::StandardClaims c{.ExpiresAt = now + lifetime, .IssuedAt = now - (lifetime < 0 ? 3600 : 0)};
  if (argc > 5) {
    c.Audience = argv[5];
    c.Issuer = user;
  } else {
    c.Subject = user;
  }
  auto token = auth::jwt::Sign(c.ToJSON(), "HS512", *sig);
  if (!token) return 1;
  std::printf("%s\n", token->c_str());
  return 0;
}
