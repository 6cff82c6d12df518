// Seeds the IAM tables of a server's database for end-to-end tests: one
// user with one access key whose secret is sealed in the server's default
// secrets storage, as the IAM service keeps it. The user "admin" is the
// administrator the database is made with.
//
// Usage: iam_seed <properties file> <user> <access key> <secret key> [Active|Inactive]
#include <cstdio>

#include "tests/e2e/seed_facade.h"
#include "tests/iamseed/iamseed.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s props user key secret [status]\n", argv[0]);
    return 2;
  }
  const std::string user = argv[2], key = argv[3], secret = argv[4];
  const std::string status = argc > 5 ? argv[5] : "Active";
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  if (Error err = iamseed::SeedKey(ctx, opened->facade->DB(), *opened->secrets, user, key, secret, status)) {
    std::fprintf(stderr, "seed: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
