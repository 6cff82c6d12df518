// Every record of the configuration model.
#pragma once

#include "pkg/conf/backend.h"
#include "pkg/conf/gateway.h"
#include "pkg/conf/kms_provider.h"
#include "pkg/conf/upstream_bucket.h"
#include "pkg/conf/upstream_region.h"
#include "pkg/conf/virtual_bucket.h"
#include "pkg/conf/virtual_region.h"
