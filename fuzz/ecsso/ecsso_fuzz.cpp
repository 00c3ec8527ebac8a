// Outside input of the e-community module: the first byte picks the target, the rest is the
// input.
//   0: the query of a vouch-for request ("<e-community>&<return URL>") split as the vouching
//      server reads it;
//   1: a "KS-ECC" cookie value split at "!" and its token decoded with a key of the fuzzer's
//      own, as a member reads the cookie;
//   2: a returned query or posted body: the token argument taken out of it, the body
//      percent-decoded first, and the query's argument table;
//   3, 4: lines "name TAB value" read by setData of the member's and of the master's session
//      data and written back (a name of one digit stands for that entry: 0 and 1 the flags or
//      the flag and the URL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/session_strings_input.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/proxy/module/modules/ecsso/ecsso_module.h"
#include "webplugin/proxy/module/session/session_data_strings.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"

namespace {

constexpr char kKey[] = "www:ecsso:test.example";

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

struct Setup {
    GTWCachingAllocator flags;
    GTWCachingAllocator pending;
    Setup() {
        gtwmsg_set_writer(&quiet, nullptr);
        auto* key = static_cast<unsigned char*>(std::malloc(24));
        std::memcpy(key, "0123456789abcdefghijklmn", 24);
        cdsso_keytab_add_buffer(kKey, key, 24);
        if (flags.initialize(0x35F02F91u, 6, nullptr, 10, sizeof(GTWeCSSOSessionData)) != 0 ||
            pending.initialize(0x35F02F92u, 6, nullptr, 10, sizeof(GTWeCSSOMASSessionData)) != 0)
            std::abort();
        GTWeCSSOSessionData::m_allocator = &flags;
        GTWeCSSOMASSessionData::m_allocator = &pending;
    }
};

GTWStringRef view(const std::string& s) {
    return GTWStringRef(s.data(), static_cast<int32_t>(s.size()));
}

void readStrings(const std::string& input, int kind) {
    GTWSessionDataStrings set;
    if (kind == 3)
        fuzz_session_strings(input, {GTW_ECSSO_TRIED_VF, GTW_ECSSO_VF_ERROR}, set);
    else
        fuzz_session_strings(input, {GTW_ECSSO_MAS_REQUESTED, GTW_ECSSO_MAS_URL}, set);
    GTWSessionDataStrings out;
    if (kind == 3) {
        GTWeCSSOSessionData::Creator creator(GTWStringRef("ecsso"), GTWStringRef("ecsso"));
        GTWSessionData* data = creator.create();
        if (data != nullptr && data->setData(set) == 0)
            (void)data->getData(out);
        if (data != nullptr)
            data->deleteMe();
        return;
    }
    GTWeCSSOMASSessionData::Creator creator(GTWStringRef("ecsso-mas"), GTWStringRef("ecsso"));
    GTWSessionData* data = creator.create();
    if (data != nullptr && data->setData(set) == 0)
        (void)data->getData(out);
    if (data != nullptr)
        data->deleteMe();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            GTWeCSSOVouchForRequest vf;
            if (gtw_ecsso_split_vouch_for(view(input), &vf) == 0) {
                GTWString url;
                (void)GTWHTTP::buildUrl(vf.scheme, vf.host, vf.port, vf.path, vf.query, &url);
            }
            break;
        }
        case 1: {
            GTWStringRef token;
            GTWStringRef domain;
            if (gtw_ecsso_split_cookie(view(input), &token, &domain)) {
                void* rec = nullptr;
                if (cdsso_token_decode(CDSSO_TOKEN_ECC, kKey, 3, token.getData(),
                                       static_cast<uint32_t>(token.getLen()), 0, &rec) == 0) {
                    auto* ecc = static_cast<cdsso_ecc_t*>(rec);
                    cdsso_ecc_free(&ecc);
                }
            }
            break;
        }
        case 2: {
            (void)gtw_ecsso_token_argument(input, "KS-VF");
            GTWNCPString decoded;
            if (GTWHTTPParser::decodeURI(view(input), &decoded) == 0)
                (void)gtw_ecsso_token_argument(
                    std::string(decoded.getData() != nullptr ? decoded.getData() : "",
                                static_cast<size_t>(decoded.getLen())),
                    "KS-VF");
            const std::string uri = "/app?" + input;
            GTWArgTable table;
            if (GTWHTTPParser::parseQueryArgsSet(view(uri), &table) == 0)
                (void)table.removeAll(GTWStringRef("KS-VFHOST"));
            break;
        }
        default:
            readStrings(input, data[0] % 5);
            break;
    }
    return 0;
}
