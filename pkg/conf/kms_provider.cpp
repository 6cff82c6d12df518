/*
 * Checks a provider's name first, then its type along with the settings that type needs, and
 * returns the first failure.
 */
#include "pkg/conf/kms_provider.h"

#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"

namespace vorerero::conf {

Error KMSProvider::Validate() const {
  if (detail::isBlank(Name)) return ErrKMSProviderNameInvalid;
  if (ProviderType == kKMSProviderTypeVault) {
    if (!ProviderMetadata.Vault) return errors::Errorf("invalid KMS {}: {}", Name, ErrKMSProviderMetadataInvalid);
    return {};
  }
  // This type needs no settings, so ProviderMetadata is not looked at.
  if (ProviderType == kKMSProviderTypeVorerero) return {};
  return errors::Errorf("invalid KMS {}: {}", Name, ErrKMSProviderTypeUnsupported);
}

}  // namespace vorerero::conf
