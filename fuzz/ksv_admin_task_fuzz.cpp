// The administration plug-in's task splitter and usage matcher over arbitrary bytes: the
// input's first line is a usage pattern, the rest a task text; the words are matched against
// the pattern and against every command of the table through the dispatcher.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_temp.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "sessionserver/azn_service/ksv_admin_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string pattern = in.substr(0, nl);
    std::string task = nl == std::string::npos ? std::string() : in.substr(nl + 1);
    std::vector<std::string> words = ksv_admin_split_task(task);
    for (const std::string& w : words) {
        if (w.empty()) {
            __builtin_trap();  // a word is never empty
        }
    }
    KSVAdminTaskUsageParser p;
    if (p.parse(pattern) == 0) {
        int level = p.match(words);
        if (level < 0 || level > 4) {
            __builtin_trap();
        }
    }
    static bool started = [] {
        // The commands' client configuration: one instance on a loopback port nobody listens
        // on, so that commands fail at once.
        std::string root = fuzz_temp_dir("ksv_admin_task_fuzz_");
        std::filesystem::create_directories(root + "/etc");
        std::ofstream(root + "/etc/ksksvclicfg.conf")
            << "[ksv]\nlocation = 127.0.0.1:1\ninstances = a\ntimeout = 1\n"
               "allow-plain-http = yes\n";
        setenv("KS_INSTALL_ROOT", root.c_str(), 1);
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_cfg_file, "/nonexistent");
        azn_attrlist_add_entry(init, azn_server_name, "fuzz");
        ksv_admin_tasks::initialize("/nonexistent", "fuzz");
        azn_attrlist_delete(&init);
        return true;
    }();
    (void)started;
    azn_attrlist_h_t out = 0;
    azn_attrlist_create(&out);
    ksv_admin_tasks::perform(0, "C", task.c_str(), 0, out);
    azn_attrlist_delete(&out);
    return 0;
}
