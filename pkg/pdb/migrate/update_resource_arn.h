// updateResourceARN: rewrites the IAM resource names of a policy document
// from "arn:aws:iam:::" to "arn:aws:iam::vorerero:".
#pragma once

#include <nlohmann/json.hpp>

namespace vorerero::pdb::migrate {

// Rewrites doc in place and says whether anything changed. Every valid form
// is handled: "Statement" as a list or a single object, "Resource" as a
// list or a single string. What is absent or of another type is left as it
// is, so a stored policy never stops start-up.
bool updateResourceARN(nlohmann::json& doc);

}  // namespace vorerero::pdb::migrate
