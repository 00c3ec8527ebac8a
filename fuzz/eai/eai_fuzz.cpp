// The external authentication interface module's parsers of outside input. The first byte
// picks one:
// 0: a response header value: percent decoding, the level's leading number, the extended-
//    attribute list and the server task with the second decoding of its session id;
// 1: replication strings of the session data, one value a line in the order URL, method,
//    base64 body, base64 credential, reauthenticating flag (setData, then getData).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/proxy/module/modules/ext-auth-int/ext_auth_int_module.h"
#include "webplugin/proxy/module/session/session_data_strings.h"

namespace {

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

struct Setup {
    Setup() {
        gtwmsg_set_writer(&quiet, nullptr);
        GTWExtAuthIntData::initializeAllocator();
    }
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size() && out.size() < 5) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        out.push_back(text.substr(pos, end - pos));
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = new Setup;
    (void)setup;
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        std::string decoded;
        if (gtw_eai_decode(input, &decoded) != 0)
            return 0;
        (void)gtw_eai_leading_number(decoded);
        for (const std::string& name : gtw_eai_split_attr_list(decoded))
            if (name.empty())
                __builtin_trap();  // the list never yields an empty name
        std::string raw;
        std::string id;
        if (gtw_eai_session_to_terminate(decoded, &raw))
            (void)gtw_eai_decode(raw, &id);
        return 0;
    }
    static const char* const names[] = {
        "com.kelvani.vr.webgtw.ext-auth-int.url", "com.kelvani.vr.webgtw.ext-auth-int.method",
        "com.kelvani.vr.webgtw.ext-auth-int.body",
        "com.kelvani.vr.webgtw.ext-auth-int.credential",
        "com.kelvani.vr.webgtw.ext-auth-int.is_reauthenticaing"};
    GTWSessionDataStrings set;
    const std::vector<std::string> values = lines(input);
    for (size_t i = 0; i < values.size(); ++i)
        set.addString(GTWStringRef(names[i]),
                      GTWStringRef(values[i].c_str(), static_cast<int32_t>(values[i].size()), true));
    GTWExtAuthIntData record(GTWStringRef("ext-auth-int"), GTWStringRef("eai"), 64);
    if (record.setData(set) == 0) {
        GTWSessionDataStrings out;
        (void)record.getData(out);
    }
    (void)record.getAuthnLevel();
    return 0;
}
