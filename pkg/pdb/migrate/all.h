// The built-in migrations, one file each, named by number and name.
#pragma once

#include "pkg/pdb/migrate/migration.h"

namespace vorerero::pdb::migrate {

// Callers get each migration by value from its function. The numbering skips 3, so a version is
// not a count of migrations: the 23 functions declared here lead up to version 24, and code must
// not use a version as a list index.
Migration M01Objectregistry();
Migration M02Task();
Migration M04Edp();
Migration M05Objectregistry1171();
Migration M06Syncjobs();
Migration M07Conf();
Migration M08ObjectregistryConf();
Migration M09Iam();
Migration M10Metrics();
Migration M11TarnelCache();
Migration M12SecretsEncryption();
Migration M13Tasks1365();
Migration M14PolicyResource();
Migration M15Lifecycles();
Migration M16RunnerCreatedAt();
Migration M17DeleteObjectUpdate();
Migration M18ObjectSegmentsSegmentID();
Migration M19Checksums();
Migration M20ConfigVersion();
Migration M21ConfigChanges();
Migration M22StoredKeyIndexes();
Migration M23BackendErrorsIndex();
Migration M24ConfigChangeNotify();

}  // namespace vorerero::pdb::migrate
