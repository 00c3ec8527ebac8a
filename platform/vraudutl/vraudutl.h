// The trace, statistics and audit library: everything in one include.
#pragma once

#include "platform/vraudutl/audit.h"
#include "platform/vraudutl/stats.h"
#include "platform/vraudutl/trace.h"
