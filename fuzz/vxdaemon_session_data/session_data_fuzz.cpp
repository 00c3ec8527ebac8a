// The daemon's session-data readers fed arbitrary item texts: no crash, no sanitizer report.
// The first byte picks the reader; the rest is the item's text (texts end at a zero byte).
// What was read is written again, as the next change of the session would.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_temp.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/credscache/vx_daemon_session_data.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

struct Holder : VXCredsHolder {
    azn_creds_h_t getCredsNoCopy() const override { return creds; }
    void setCredsNoCopy(azn_creds_h_t c) override {
        if (creds != AZN_C_INVALID_HANDLE) {
            azn_creds_delete(&creds);
        }
        creds = c;
    }
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
};

// The PAC key the seeds were signed with, so that valid PACs get past the tag.
void setup() {
    setenv("KS_KSAUTHZN_PAC_KEY_FILE",
           fuzz_temp_file("vxdaemon_session_data_fuzz_",
                          "[pac-keys]\nk1 = "
                          "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n")
               .c_str(),
           1);
    unsigned long st = 0;
    authn_method_names_init(&st);
}

void roundTrip(VXSessionData& item, const char* text) {
    unsigned long st = 0;
    item.deserialize(text, &st);
    const char* out = nullptr;
    item.serialize(&out, &st);
    item.serializeDone();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (setup(), true);
    (void)ready;
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* value = text.c_str();
    switch (data[0] % 7) {
        case 0: {
            Holder holder;
            VXCredsSessionData item(nullptr, 0, VXSessionDataPriority2, &holder);
            roundTrip(item, value);
            holder.setCredsNoCopy(AZN_C_INVALID_HANDLE);
            break;
        }
        case 1: {
            HTTPRequest* request = nullptr;
            VXHTTPRequestSessionData item(nullptr, 0, VXSessionDataPriority1, request);
            roundTrip(item, value);
            item.clear();
            break;
        }
        case 2: {
            BufferInStream* stream = nullptr;
            VXBufferSessionData item(nullptr, 0, VXSessionDataPriority1, stream);
            roundTrip(item, value);
            item.clear();
            break;
        }
        case 3:
        case 4: {
            auto* jar = new VXCookieJar(nullptr, nullptr);
            VXCookieJarRef ref{};
            ref.assign(jar);
            roundTrip(data[0] % 7 == 3 ? jar->storedItem() : jar->managedItem(), value);
            // What was read goes to a request as a back end would receive it.
            VXCookieJarPatterns patterns;
            patterns.load("*", "*");
            VXCookieJarJunction junction{"/j", false, &patterns};
            HTTPRequest request;
            jar->prepareRequest(&request, "host.example.com", "/j/x", &junction, true, 1, 1);
            HTTPResponse response;
            jar->resetManagedCookies(&response);
            ref.reset();
            break;
        }
        case 5: {
            int32_t type = 0;
            VXAuthTypeSessionData item(nullptr, 0, VXSessionDataPriority2, type);
            roundTrip(item, value);
            break;
        }
        default: {
            VXSessionFormatSessionData item(nullptr, 0, VXSessionDataPriority2);
            roundTrip(item, value);
            break;
        }
    }
    return 0;
}
