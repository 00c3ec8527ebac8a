// Trace lines of the transformation code, written when the component's level reaches lvl.
#pragma once

#include <atomic>

#include "platform/vraudutl/trace.h"

#define XFORM_TRACE(t, lvl, ...)                                                      \
    do {                                                                              \
        if ((t) != nullptr && (t)->level.load(std::memory_order_relaxed) >= (lvl)) { \
            ks_trace((t), __FILE__, __LINE__, (lvl), __VA_ARGS__);                    \
        }                                                                             \
    } while (0)
