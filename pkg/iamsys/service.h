// The IAM service: one object per process holding the database handle, the
// service's log and the secrets storage. Published once by Start and only
// read afterwards.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/pdb/db.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::iamsys {

class service {
 public:
  service(pdb::DB db, std::shared_ptr<Logger> logger, std::shared_ptr<secrets::SecretsStorage> ss, std::string ssID)
      : db_(std::move(db)), logger_(std::move(logger)), ss_(std::move(ss)), ssID_(std::move(ssID)) {}

  const pdb::DB& db() const { return db_; }
  Logger* logger() const { return logger_.get(); }
  secrets::SecretsStorage* ss() const { return ss_.get(); }
  // Written into new access-key and login-profile rows.
  const std::string& ssID() const { return ssID_; }

  // The service's error log: "IAM service:" with the field "error".
  void log(const Error& err) const;

 private:
  pdb::DB db_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<secrets::SecretsStorage> ss_;
  std::string ssID_;
};

// Checks the database ("SELECT 1") and installs the process's service.
// "service already initialized" when one runs; "can not verify database
// connectivity" when the database does not answer (nothing installed).
// Thread safety: any thread; readers see no service or the whole one.
Error Start(pdb::DB db, std::shared_ptr<secrets::SecretsStorage> ss, std::string ssID, std::shared_ptr<Logger> logger);

// The process's service, or null before Start.
std::shared_ptr<const service> current();

// Tests only: forgets the installed service.
void ResetServiceForTest();

}  // namespace vorerero::iamsys
