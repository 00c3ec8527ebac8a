// Test "sso-create" add-on: the authentication information it is handed is this script, which
// says what the mechanism answers.
#pragma once

#include <cstdint>

#include "webruntime/ksauthnv2/ksauthnv2.h"

struct GTWSSOCreateScript {
    int result;                   // what pam_sm_authenticate returns
    uint32_t status;              // "KQ-STATUS"
    int32_t count;                // attributes of "KQ-IDENT-INFO" (-1: no record)
    kqauthn_ident_pair_t* attrs;  // the test's own
};
