// The runtime's per-thread message cache against the serviceability library's own look-up of
// the same texts (a copy per call), over the runtime's message numbers, for a browser's
// language list and for the process locale. Prints the times and the ratio (cache / library;
// below 1 is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "webruntime/webmsg/msg_tables.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

constexpr int kPasses = 50;

using ksbench::bestOf;

volatile size_t g_sink;

}  // namespace

int main() {
    kswrte_msg_init("vrwebrte_msg_bench", nullptr);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < wand_svc_g_table_size; ++i) {
        ids.push_back(static_cast<uint32_t>(wand_svc_g_table[i].message));
    }
    for (uint32_t id : ids) {
        webmsg_get_msg("de-DE;q=0.8, en-US", id);  // fill the cache once
    }
    double cached = bestOf([&] {
        size_t n = 0;
        for (int p = 0; p < kPasses; ++p) {
            for (uint32_t id : ids) {
                n += strlen(webmsg_get_msg("de-DE;q=0.8, en-US", id));
            }
        }
        g_sink = n;
    });
    // The same choice without the cache: the catalogues of "de_DE", "de" and "en_US" are
    // asked for, then the built-in English text is taken.
    double library = bestOf([&] {
        size_t n = 0;
        for (int p = 0; p < kPasses; ++p) {
            for (uint32_t id : ids) {
                error_status_t st = 0;
                for (const char* lang : {"de_DE", "de", "en_US"}) {
                    char* t = ks_msg_get_locale_cat_msg(id, lang, ks_svc_utf8_cs, 4, &st);
                    n += t != nullptr ? strlen(t) : 0;
                    ks_free(t);
                }
                n += strlen(ks_msg_get_default_msg(id, &st));
            }
        }
        g_sink = n;
    });
    double cachedLocal = bestOf([&] {
        size_t n = 0;
        for (int p = 0; p < kPasses; ++p) {
            for (uint32_t id : ids) {
                n += strlen(ksw_i18n_msg(id));
            }
        }
        g_sink = n;
    });
    double libraryLocal = bestOf([&] {
        size_t n = 0;
        for (int p = 0; p < kPasses; ++p) {
            for (uint32_t id : ids) {
                error_status_t st = 0;
                char* t = ks_msg_get_msg(id, &st);
                n += strlen(t);
                ks_free(t);
            }
        }
        g_sink = n;
    });
    size_t lookups = ids.size() * kPasses;
    printf("messages: %zu lookups per run\n", lookups);
    printf("language list: cache %.3f ms, library %.3f ms, ratio %.3f\n", cached, library,
           cached / library);
    printf("process locale: cache %.3f ms, library %.3f ms, ratio %.3f\n", cachedLocal,
           libraryLocal, cachedLocal / libraryLocal);
    return 0;
}
