/*
 * Runs KMSProvider::Validate over a table of providers and compares the error, and where given its
 * exact text, with the expected one. A type outside the supported ones fails whatever the metadata
 * holds.
 */
#include "pkg/conf/kms_provider.h"

#include <gtest/gtest.h>

#include "pkg/conf/errors.h"

namespace vorerero::conf {
namespace {

TEST(KMSProviderTest, Validate) {
  struct Case {
    const char* name;
    const char* type;
    bool vault;
    // Null means the provider must be valid; a null message below leaves the text unchecked.
    const Error* want;
    const char* message;
  } cases[] = {
      {"own", "vorerero", false, nullptr, nullptr},
      {"own", "vorerero", true, nullptr, nullptr},  // settings not looked at
      {"v", "vault", true, nullptr, nullptr},
      {"v", "vault", false, &ErrKMSProviderMetadataInvalid, "invalid KMS v: KMS provider metadata is invalid"},
      {"x", "aws", false, &ErrKMSProviderTypeUnsupported, "invalid KMS x: KMS provider type is unsupported"},
      {"x", "", false, &ErrKMSProviderTypeUnsupported, nullptr},
      {" ", "vault", false, &ErrKMSProviderNameInvalid, "KMS provider name is not valid"},
  };
  for (const Case& c : cases) {
    KMSProvider p;
    p.Name = c.name;
    p.ProviderType = c.type;
    // Left unset otherwise, which is what makes the vault type invalid.
    if (c.vault) p.ProviderMetadata.Vault = VaultKMS{};
    Error err = p.Validate();
    if (!c.want) {
      EXPECT_FALSE(err) << c.type << ": " << err.Message();
      continue;
    }
    // Is also matches a wrapped error, such as one prefixed with "invalid KMS v".
    EXPECT_TRUE(errors::Is(err, *c.want)) << c.type << ": " << err.Message();
    if (c.message) {
      EXPECT_EQ(err.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vorerero::conf
