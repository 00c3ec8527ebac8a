// Included by the message tables generated from data/msg (wsc, wsd, wsi): their records are
// this library's 32-bit message records.
#pragma once

#include "sessionserver/core/svcutl/vrs_svc.h"

#define ks_msg_table_entry vrs_msg_table_entry
