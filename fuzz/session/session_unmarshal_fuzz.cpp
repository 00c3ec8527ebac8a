// Feeds arbitrary named-value sets, as a session store could return them, to the session data
// manager's unmarshal. Input: lines "name TAB qualifier TAB priority-digit value"; a line named
// "@list" carries the raw data-objects list, which is stored base64-encoded as the store sends it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/proxy/module/session/session_test_util.h"

namespace {
void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

struct Host : SessionHost {
    Host() : SessionHost(1'000'000, nullptr, 8) {
        gtwmsg_set_writer(&quiet, nullptr);
        int k = 0;
        keys.createKey(GTWStringRef("registered", -1, true), GTWStringRef("nocreator", -1, true), &k,
                       nullptr);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host host;
    std::string input(reinterpret_cast<const char*>(data), size);
    GTWSessionDataStrings set;
    size_t pos = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(pos, end - pos);
        pos = end + 1;
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? std::string::npos : line.find('\t', t1 + 1);
        if (t2 == std::string::npos || t2 + 1 > line.size())
            continue;
        std::string name = line.substr(0, t1);
        std::string qualifier = line.substr(t1 + 1, t2 - t1 - 1);
        std::string rest = line.substr(t2 + 1);
        int priority = rest.empty() ? 0 : (rest[0] - '0') & 7;
        std::string value = rest.empty() ? rest : rest.substr(1);
        GTWStringRef q(qualifier.c_str(), static_cast<int32_t>(qualifier.size()));
        if (name == "@list") {
            // The list as the store returns it: escaped line feeds and zero bytes.
            std::string raw;
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) {
                    char c = value[++i];
                    raw += c == 'n' ? '\n' : c == '0' ? '\0' : c == 't' ? '\t' : c;
                } else {
                    raw += value[i];
                }
            }
            set.addBase64String(GTWStringRef(GTWSessionDataMgr::m_sessionListName, -1, true),
                                GTWBuffer(raw.data(), static_cast<int32_t>(raw.size())), &q,
                                priority);
        } else {
            set.addString(GTWStringRef(name.c_str(), static_cast<int32_t>(name.size())),
                          GTWStringRef(value.c_str(), static_cast<int32_t>(value.size())), &q,
                          priority);
        }
    }
    GTWSession* session = host.make();
    session->sessionDataObjects()->unmarshal(&set);
    GTWString trace;
    session->sessionDataObjects()->constructTraceString(&trace);
    GTWSessionDataStrings out;
    session->sessionDataObjects()->marshal(&out, true);
    delete session;
    return 0;
}
