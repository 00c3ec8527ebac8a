// The module unloaded: its cache's monitor thread, which outlives azn_svc_shutdown, is joined
// when the library goes. (A process of its own: the runtime keeps the libraries it loads.)
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"

namespace {

namespace fs = std::filesystem;

// Counts the live threads of the process: /proc/self/task has one numerically named entry per
// thread, and the test for a leading '.' drops "." and "..". If the directory can't be opened the
// count is 0.
int threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

TEST(OAuthUnload, TheCacheMonitorIsJoinedWhenTheLibraryGoes) {
    char tmpl[] = "/tmp/oauth_unload_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    fs::path dir = tmpl;
    for (const char* page : {"400.html", "401.html", "502.html"}) {
        std::ofstream(dir / page) << page;
    }
    std::string file = (dir / "vexgardd.conf").string();
    std::ofstream(file) << "[oauth-eas]\ntrace-component = ksweb.sts.client\nrealm-name = r\n"
                        << "bad-request-rsp-file = " << (dir / "400.html").string() << "\n"
                        << "unauthorized-rsp-file = " << (dir / "401.html").string() << "\n"
                        << "bad-gateway-rsp-file = " << (dir / "502.html").string() << "\n"
                        << "cluster-name = sts\napply-ksx-native-policy = false\n"
                        << "default-fed-id = https://sp.example.com\ndefault-mode = oauth20bearer\n"
                        << "cache-size = 5\n\n[nexo-cluster:sts]\nserver = http://127.0.0.1:9/sts\n";
    // Taken before dlopen, so threads started by the module or by the libraries it pulls in show
    // up as new.
    const int before = threads();
    void* lib = dlopen(VRWOAUTHEAS_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    using InitFn = azn_status_t (*)(int, char**, azn_attrlist_h_t, azn_attrlist_h_t*);
    using ShutdownFn = azn_status_t (*)(int, char**);
    auto init = reinterpret_cast<InitFn>(dlsym(lib, "azn_svc_initialize"));
    auto shutdown = reinterpret_cast<ShutdownFn>(dlsym(lib, "azn_svc_shutdown"));
    ASSERT_NE(nullptr, init);
    ASSERT_NE(nullptr, shutdown);
    char name[] = "oauth";
    // Laid out like a main argv: the name, then the configuration path. The closing null is not
    // part of the count of 2 given to init.
    std::vector<char*> args = {name, file.data(), nullptr};
    azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(0u, init(2, args.data(), AZN_C_INVALID_HANDLE, &info));
    azn_attrlist_delete(&info);
    EXPECT_EQ(0u, shutdown(0, nullptr));
    // Of the module's threads only the cache monitor outlives the shutdown (the host libraries
    // may have started threads of their own).
    const int running = threads();
    // Shows that a thread is left for the unload to join.
    EXPECT_GT(running, before);
    EXPECT_EQ(0, dlclose(lib));
    // With RTLD_NOLOAD dlopen gives a handle only for a library that is still resident, so null
    // proves the unload. A handle that does come back holds a reference, which is given up below.
    void* again = dlopen(VRWOAUTHEAS_MODULE, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(nullptr, again) << "the library stayed loaded";
    if (again != nullptr) {
        dlclose(again);
    }
    // Exactly one thread fewer: the monitor has ended by the time dlclose returns, and the others
    // keep running.
    EXPECT_EQ(running - 1, threads());
    fs::remove_all(dir);
}

}  // namespace
