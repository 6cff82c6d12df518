/*
 * Finds this process's configuration file, loads it and returns the passphrase, stopping at the
 * first failure.
 */
#include "pkg/pdb/migrate/master_passphrase.h"

#include "pkg/properties/config_file.h"
#include "pkg/properties/properties.h"

namespace vorerero::pdb::migrate {

const Error ErrNoConfigFilePath = errors::New("no config file path could be found when performing secrets migration");
const Error ErrMasterPassphraseNotSet =
    errors::New("secrets.postgres.masterPassphrase has not been set in the Vorerero config");

Result<std::string> loadMasterPassphraseFromConfigFile() {
  std::string path = properties::ConfigFilePath(properties::ProcessArguments());
  if (path.empty()) return Unexpected(ErrNoConfigFilePath);
  VORERERO_TRY(auto props, properties::LoadFile(path));
  auto pass = props.Get("secrets.postgres.masterPassphrase");
  // A missing key and an empty value give the same error, so a caller that gets a passphrase can
  // rely on it having at least one character.
  if (!pass || pass->empty()) return Unexpected(ErrMasterPassphraseNotSet);
  return *pass;
}

}  // namespace vorerero::pdb::migrate
