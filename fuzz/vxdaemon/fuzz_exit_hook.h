// The daemon's start-up code ends the process on bad input; in a fuzz run the exit hook throws
// FuzzExited instead, so that the target catches it and the run goes on.
#pragma once

#include "serviceability/svc/ks_svc.h"

struct FuzzExited {};

inline void fuzz_throw_on_exit() {
    ks_svc_set_exit_hook([](int) { throw FuzzExited{}; });
}
