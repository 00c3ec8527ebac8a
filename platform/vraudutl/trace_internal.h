// What the library's parts share; not for callers.
#pragma once

#include "platform/vraudutl/trace.h"

namespace vraudutl {

// True when the record was handed out by ks_trace_register_component.
bool known_handle(const ks_trace_component_public* record);

}  // namespace vraudutl
