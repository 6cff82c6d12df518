// loadMasterPassphraseFromConfigFile: the secret storage's master
// passphrase, "secrets.postgres.masterPassphrase" of the configuration file
// (conf/c option of this process, else VORERERO_CONFIG).
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vorerero::pdb::migrate {

extern const Error ErrNoConfigFilePath;
extern const Error ErrMasterPassphraseNotSet;

Result<std::string> loadMasterPassphraseFromConfigFile();

}  // namespace vorerero::pdb::migrate
