// The distributed-session module's parsers of what comes from the browser and from the session
// management server. The first byte picks one:
// 0: a session cookie's value (the rest of the input) split into the server's identifier;
// 1: the items of a fetched or changed session, one "class TAB instance TAB value" a line (a
//    class of one digit stands for that entry of kClasses), imported into a fresh session as
//    the module imports them (its own data, the server's identity data, the credential), then
//    written back as a push would;
// 2: a held-back response's text, replayed into a transaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/login_modules/fuzz_transaction.h"
#include "platform/ksutil/settings.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/proxy/module/modules/dsess/dsess_module.h"
#include "webplugin/proxy/module/session/session_test_util.h"

namespace {

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

const char* const kClasses[] = {
    GTW_DSESS_CACHED_CRED,
    GTW_DSESS_CACHED_RSP,
    "com.kelvani.vr.qz.credential",
    "com.kelvani.vr.qz.user-name",
    "com.kelvani.vr.qz.version",
    "com.kelvani.vr.ksv.class",
    "com.kelvani.vr.ksv.user-uuid",
    "com.kelvani.vr.qz.expiry",
    "com.kelvani.vr.webgtw.session.auth-type",
    "com.kelvani.vr.webgtw.ba-authenticated.header",
};

struct Setup {
    SessionHost host{1'000'000, nullptr, 8};
    GTWDistributedSessionData::Creator dsessCreator{GTWStringRef("dsess"), GTWStringRef("dsess")};
    GTWDSessSessionModule module;
    std::string dir;
    Setup() {
        gtwmsg_set_writer(&quiet, nullptr);
        // The credentials of the seeds are PACs under this key.
        char tmpl[] = "/tmp/gtw_dsess_fuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        std::ofstream(dir + "/pac.keys")
            << "[pac-keys]\nk1 = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
        setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir + "/pac.keys").c_str(), 1);
        ks_settings_reload();
        GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100);
        GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F82u, 100);
        GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
        if (GTWDistributedSessionData::initAllocator() != 0 ||
            host.keys.registerKey(dsessCreator.type(), dsessCreator.instance(), 3, &dsessCreator) != 0 ||
            host.keys.registerKey(GTWStringRef("ksv"), GTWStringRef("ksv"), 4,
                                  &GTWKSVSessionData::creator()) != 0)
            std::abort();
        GTWKSVSessionData::setKeyIDs("com.kelvani.vr.ksv.primary-list", "com.kelvani.vr.ksv.class",
                                     "list");
        GTWModuleTestFixture::wire(host.module, module, &host.keys, &host.locks, &host.clock,
                                   nullptr);
    }
    ~Setup() { std::filesystem::remove_all(dir); }
};

std::vector<std::string> split(const std::string& line, char sep, size_t parts) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (out.size() + 1 < parts) {
        const size_t end = line.find(sep, pos);
        if (end == std::string::npos)
            break;
        out.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    out.push_back(line.substr(pos));
    return out;
}

void importItems(Setup& setup, const std::string& input) {
    std::vector<std::string> texts;
    std::vector<vr_dsess_data_item_t> items;
    texts.reserve(input.size() * 3 + 3);
    size_t pos = 0;
    while (pos <= input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos)
            end = input.size();
        std::vector<std::string> f = split(input.substr(pos, end - pos), '\t', 3);
        pos = end + 1;
        if (f.size() != 3)
            continue;
        if (f[0].size() == 1 && f[0][0] >= '0' && f[0][0] <= '9')
            f[0] = kClasses[f[0][0] - '0'];
        vr_dsess_data_item_t item{};
        for (int i = 0; i < 3; ++i)
            texts.push_back(f[static_cast<size_t>(i)]);
        item.dataClass = texts[texts.size() - 3].data();
        item.instance = texts[texts.size() - 2].data();
        item.value = texts.back().data();
        item.valueLength = -1;
        items.push_back(item);
    }
    vr_dsess_data_t data{static_cast<int32_t>(items.size()), items.data()};
    GTWSession* session = setup.host.make();
    if (setup.module.importSessionData(&data, nullptr, session) == 0) {
        GTWSessionDataStrings out;
        session->sessionDataObjects()->marshal(&out, true);
    }
    delete session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            char buffer[GTWDSessSessionModule::kCookieBufferSize];
            const char* id = "";
            if (GTWDSessSessionModule::splitCookieValue(input.data(),
                                                        static_cast<int32_t>(input.size()),
                                                        buffer, &id) &&
                (id < buffer || id > buffer + input.size()))
                std::abort();  // the identifier lies inside the copied value
            break;
        }
        case 1:
            importItems(setup, input);
            break;
        default: {
            FuzzTransaction txn;
            if (!txn.build("GET / HTTP/1.1\r\nHost: www\r\n\r\n", "/"))
                break;
            auto* held = new GTWDistributedSessionData(GTWStringRef("dsess"), GTWStringRef("dsess"));
            held->setCachedResponse(GTWStringRef(input.data(), static_cast<int32_t>(input.size())));
            held->replayCachedResponse(&txn.transaction());
            held->deleteMe();
            break;
        }
    }
    return 0;
}
