#include "webplugin/proxy/module/modules/ba/ba_module.h"

#include <cstring>
#include <mutex>
#include <new>

#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/module_export.h"


GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr uint32_t kAllocatorId = 0x35F02F94u;
constexpr char kBAType[] = "ba-authenticated";
constexpr char kVYQType[] = "ba-vyq-data";
constexpr char kMarkerType[] = "ba.session";
constexpr char kBAHeaderEntry[] = "com.kelvani.vr.webgtw.ba-authenticated.header";
constexpr char kVYQHasDataEntry[] = "com.kelvani.vr.webgtw.ba-vyq-data.hasData";
constexpr char kVYQDataEntry[] = "com.kelvani.vr.webgtw.ba-vyq-data.data";
constexpr char kVYQLevelEntry[] = "com.kelvani.vr.webgtw.ba-vyq-data.level";

void wipe(GTWString& text) {
    if (text.getLen() > 0)
        explicit_bzero(text.getData(), static_cast<size_t>(text.getLen()));
    text.clear();
}

// The block allocators live until the process ends: sessions holding the data may outlast
// every interface that made them (a reload shuts interfaces down before the caches empty).
template <class T>
int initializeOnce(std::once_flag& once, uint32_t& status) {
    std::call_once(once, [&] { status = T::initializeMemMgr(6, kAllocatorId, 100); });
    return static_cast<int>(status);
}

}  // namespace

// ---- GTWBAData ----

GTWSessionData* GTWBAData::Creator::create() const {
    return new GTWBAData(type(), instance());
}

GTWBAData::~GTWBAData() {
    wipe(m_header);
}

int GTWBAData::initializeAllocator() {
    static std::once_flag once;
    static uint32_t status = 0;
    return initializeOnce<GTWBAData>(once, status);
}

int GTWBAData::getData(GTWSessionDataStrings& set) const {
    return set.addString(GTWStringRef(kBAHeaderEntry), m_header, nullptr, 0, true);
}

int GTWBAData::setData(const GTWSessionDataStrings& set) {
    GTWStringRef value;
    int st = set.getString(GTWStringRef(kBAHeaderEntry), &value);
    if (st == static_cast<int>(GTW_S_NOT_AVAILABLE))
        return 0;
    if (st != 0)
        return st;
    wipe(m_header);
    return m_header.assign(value) ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
}

bool GTWBAData::setHeader(const GTWStringRef& value) {
    changed();
    wipe(m_header);
    return m_header.assign(value);
}

// ---- GTWVYQData ----

GTWSessionData* GTWVYQData::Creator::create() const {
    return new GTWVYQData(type(), instance());
}

GTWVYQData::~GTWVYQData() {
    wipe(m_header);
}

int GTWVYQData::initializeAllocator() {
    static std::once_flag once;
    static uint32_t status = 0;
    return initializeOnce<GTWVYQData>(once, status);
}

void GTWVYQData::wipeHeader() {
    wipe(m_header);
}

int GTWVYQData::getData(GTWSessionDataStrings& set) const {
    if (int st = set.addBool(GTWStringRef(kVYQHasDataEntry), m_hasData); st != 0)
        return st;
    if (m_hasData && m_valid) {
        if (int st = set.addString(GTWStringRef(kVYQDataEntry), m_header, nullptr, 0, true);
            st != 0)
            return st;
    }
    return set.addNumber(GTWStringRef(kVYQLevelEntry), m_level);
}

int GTWVYQData::setData(const GTWSessionDataStrings& set) {
    constexpr int kAbsent = static_cast<int>(GTW_S_NOT_AVAILABLE);
    int result = 0;
    auto note = [&](int st) {
        if (result == 0 && st != 0 && st != kAbsent)
            result = st;
        return st;
    };
    bool hasData = false;
    if (note(set.getBool(GTWStringRef(kVYQHasDataEntry), &hasData)) == 0)
        m_hasData = hasData;
    if (m_hasData) {
        GTWStringRef value;
        if (note(set.getString(GTWStringRef(kVYQDataEntry), &value)) == 0) {
            wipeHeader();
            if (m_header.assign(value))
                m_valid = true;
            else
                note(static_cast<int>(GTW_S_NO_MEMORY));
        }
    }
    unsigned int level = 0;
    if (note(set.getNumber(GTWStringRef(kVYQLevelEntry), &level)) == 0)
        m_level = level;
    return result;
}

bool GTWVYQData::setHeader(const GTWStringRef& value) {
    wipeHeader();
    if (!m_header.assign(value))
        return false;
    m_hasData = true;
    changed();
    return true;
}

void GTWVYQData::setNoData() {
    if (m_hasData) {
        m_hasData = false;
        wipeHeader();
        changed();
    }
}

void GTWVYQData::setLevel(unsigned int level) {
    if (level != m_level) {
        m_level = level;
        changed();
    }
}

// ---- GTWBAModule ----

GTWBAModule::~GTWBAModule() {
    deleteCreators();
}

void GTWBAModule::deleteCreators() {
    delete m_baCreator;
    delete m_vyqCreator;
    delete m_markerCreator;
    m_baCreator = nullptr;
    m_vyqCreator = nullptr;
    m_markerCreator = nullptr;
}

int GTWBAModule::initialize() {
    // The creators' objects come from these: a session rebuilt from a store needs them
    // before any interface has run.
    if (int st = GTWBAData::initializeAllocator(); st != 0)
        return st;
    if (int st = GTWVYQData::initializeAllocator(); st != 0)
        return st;
    m_baCreator = new (std::nothrow) GTWBAData::Creator(GTWStringRef(kBAType), name());
    m_vyqCreator = new (std::nothrow) GTWVYQData::Creator(GTWStringRef(kVYQType), name());
    m_markerCreator =
        new (std::nothrow) GTWSingletonSessionData<0>::Creator(GTWStringRef(kMarkerType), name());
    // The interfaces cannot serve without all three.
    if (m_baCreator == nullptr || m_vyqCreator == nullptr || m_markerCreator == nullptr) {
        deleteCreators();
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    createSessionDataKey(m_baCreator->type(), m_baCreator->instance(), &m_baKey, m_baCreator);
    createSessionDataKey(m_vyqCreator->type(), m_vyqCreator->instance(), &m_vyqKey,
                         m_vyqCreator);
    createSessionDataKey(m_markerCreator->type(), m_markerCreator->instance(), &m_markerKey,
                         m_markerCreator);
    return 0;
}

int GTWBAModule::shutdown() {
    deleteCreators();
    return GTWModule::shutdown();
}

// ---- exports ----

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWBAModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWBAAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** module) {
    return gtw_make_module<GTWBASessionModule>(module);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** module) {
    return gtw_make_module<GTWBAPostAuthznModule>(module);
}
