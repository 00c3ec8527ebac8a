// Logging of the junction code's catalogue messages: the web messages through the runtime's
// components ("wwa" NTXWA, "wwm" NTXWM, "wkq" NTXKQ), the administration messages (NTXAD,
// NTXCF, NTXNS) through "wad". Every logged code is also kept in a short in-process record so
// that operators' tools and tests can ask what was reported.
#pragma once

#include <cstdint>
#include <vector>

#include "webruntime/webcore/rte_log.h"

void jct_log(const char* file, int line, uint32_t attr, uint32_t code, const char* types, ...);

// The codes logged since the last jct_logged_reset, oldest first (at most the last 4096).
std::vector<uint32_t> jct_logged_codes();
void jct_logged_reset();
// How many times the code was logged since the last reset.
int jct_logged_count(uint32_t code);

// The administration messages take texts only (at most two).
#define JCT_LOG(attr, code, types, ...) \
    jct_log(__FILE__, __LINE__, (attr), (code), (types), ##__VA_ARGS__)
