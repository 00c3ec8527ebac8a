// Death tests of the configuration: the child that a death test starts ends through exit()
// with settings left behind by design (a refused start-up frees nothing), so it leaves without
// the leak checker's exit pass; the test process itself is still checked.
#pragma once

#include <stdlib.h>
#include <unistd.h>

namespace vxdaemontest {

inline void leave_child_unchecked() {
    on_exit([](int status, void*) { _exit(status); }, nullptr);
}

}  // namespace vxdaemontest

// EXPECT_EXIT for a statement that runs in the death test's child.
#define VX_EXPECT_EXIT(statement, predicate, matcher) \
    EXPECT_EXIT((vxdaemontest::leave_child_unchecked(), statement), predicate, matcher)
