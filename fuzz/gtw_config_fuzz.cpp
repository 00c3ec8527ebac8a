// Feeds arbitrary bytes to every reader of stanza files as the file's contents.
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_temp.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/file/config_file.h"
#include "webplugin/core/file/config_log.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/sundry/command_line.h"

namespace {

void quiet(int, int, int, uint32_t, const char*) {}

const std::string& workDir() {
    static const std::string dir = [] {
        return fuzz_temp_dir("gtw_config_fuzz.");
    }();
    return dir;
}

void walk(gtwStanzaFile* h) {
    int guard = 0;
    while (h->stzStatus == 0 && h->stzStanza != nullptr && guard++ < 10000) {
        while (h->stzKey != nullptr && guard++ < 10000) {
            if (!gtwStzMoveNextEntry(h)) {
                break;
            }
        }
        if (!gtwStzMoveNextStanza(h)) {
            break;
        }
    }
    gtwStzValidate(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_ALL, "C.UTF-8");
    gtwcfg_set_log_sink(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = workDir() + "/f.conf";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    uint32_t st = 0;
    for (int flags : {GTW_STZ_READ_ONLY, GTW_STZ_READ_ONLY | GTW_STZ_INDEX}) {
        if (gtwStanzaFile* h = gtwStzFileOpen(path.c_str(), flags, &st)) {
            walk(h);
            gtwStzMoveStanza(h, "a");
            gtwStzStanzaSize(h);
            gtwStzFileClose(h);
        }
    }

    GTWConfigMgr mgr;
    if (mgr.initialize(path.c_str()) == 0) {
        auto* s = new GTWConfigEntriesSchema("F");
        s->setQualifier("h");
        auto* e = new GTWConfigSchemaEntry;
        e->set("a", "k", true, "d");
        s->addEntry(e);
        int id;
        if (mgr.registerSchema(s, &id, true) != 0) {
            delete s;
        }
        auto* t = new GTWConfigStanzaSchemaT<GTWString>("T");
        t->setStanza(GTWStringRef("a", -1, true));
        t->setQualifier("h");
        if (mgr.registerSchema(t, &id, true) != 0) {
            delete t;
        }
        ksw_config_entry_s* pairs = nullptr;
        if (gtw_common_interface.load_stanza(reinterpret_cast<const char*>(&mgr), "a", "h",
                                             &pairs)) {
            gtw_common_interface.release_stanza_data(pairs);
        }
        char** values = nullptr;
        if (gtw_common_interface_ignore_commas.load_entry(reinterpret_cast<const char*>(&mgr), "a",
                                                          nullptr, "k", &values, 0)) {
            gtw_common_interface_ignore_commas.release_entry_data(values);
        }
        FILE* out = std::fopen("/dev/null", "w");
        if (out != nullptr) {
            mgr.dump(out);
            std::fclose(out);
        }
    }

    GTWConfigFile model;
    if (model.read(path.c_str()) == 0) {
        GTWList<GTWConfigFileStanza> found(false);
        model.findStanzas("[a]", found);
        model.write();
    }

    GTWCmdLine cl;
    const char* argv[] = {"prog", "-a", "1"};
    cl.initialize(3, argv);
    cl.loadRspFile(GTWLCPStringRef(path.c_str(), -1, true), GTWLCPStringRef("a", -1, true));
    return 0;
}
