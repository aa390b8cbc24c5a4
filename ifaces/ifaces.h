// The four cloud-client interfaces in one include.
#pragma once

#include "ifaces/blobvane.h"
#include "ifaces/call.h"
#include "ifaces/errors.h"
#include "ifaces/grantscope.h"
#include "ifaces/iam.h"
#include "ifaces/trelliq.h"
