// Helpers of the configuration tests. The install directory is looked up once per process, so
// all tests share one, holding the configuration template. The child that a death test starts
// ends through exit() with settings left behind by design (a refused start-up frees nothing),
// so it leaves without the leak checker's exit pass; the test process itself is still checked.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "reverseproxy/utils/utils_test_util.h"

namespace vxdaemontest {

// An install directory holding the configuration template, set before anything asks for it.
inline const std::string& install_root() {
    // Death-test children end through exit(); only the test process itself removes the root.
    static pid_t owner = getpid();
    static vrwebtest::TempDir* root = [] {
        auto* dir = new vrwebtest::TempDir();
        std::string etc = *dir / "etc";
        mkdir(etc.c_str(), 0700);
        dir->write("etc/vexgardd.conf.template",
                   vrwebtest::slurp(std::string(KS_SOURCE_DIR) + "/data/vexgardd/vexgardd.conf.template"));
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_VEXGARD_7_0_0_PATH", dir->path.c_str(), 1);
        atexit([] {
            if (getpid() == owner) {
                delete root;
            }
        });
        return dir;
    }();
    return root->path;
}



inline void leave_child_unchecked() {
    on_exit([](int status, void*) { _exit(status); }, nullptr);
}

}  // namespace vxdaemontest

// EXPECT_EXIT for a statement that runs in the death test's child.
#define VX_EXPECT_EXIT(statement, predicate, matcher) \
    EXPECT_EXIT((vxdaemontest::leave_child_unchecked(), statement), predicate, matcher)
