// The two session-data kinds of the e-community module and their replication strings.
#include <new>

#include "webplugin/core/buffers/buffer.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/modules/ecsso/ecsso_module.h"
#include "webplugin/proxy/module/session/session_data_strings.h"

GTWCachingAllocator* GTWeCSSOSessionData::m_allocator = nullptr;
int GTWeCSSOSessionData::m_initCount = 0;
GTWCachingAllocator* GTWeCSSOMASSessionData::m_allocator = nullptr;
int GTWeCSSOMASSessionData::m_initCount = 0;

namespace {

constexpr int kAbsent = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kInvalid = static_cast<int>(GTW_S_SYS_INVALID);

// Reads one flag: an absent name keeps the field.
int readFlag(const GTWSessionDataStrings& set, const char* name, bool* field) {
    bool value = false;
    const int st = set.getBool(GTWStringRef(name), &value);
    if (st == kAbsent)
        return 0;
    if (st == 0)
        *field = value;
    return st;
}

GTWStringRef refOf(const GTWString& s) {
    return GTWStringRef(s.getData() != nullptr ? s.getData() : "", s.getLen());
}

}  // namespace

// ---- GTWeCSSOSessionData ----

GTWSessionData* GTWeCSSOSessionData::Creator::create() const {
    if (m_allocator == nullptr)
        gtw_assert_fail(__FILE__, __LINE__, "m_allocator");
    return new (static_cast<GTWAllocator*>(m_allocator)) GTWeCSSOSessionData(type(), instance());
}

void GTWeCSSOSessionData::deleteMe() {
    delete this;
}

int GTWeCSSOSessionData::getData(GTWSessionDataStrings& set) const {
    int st = set.addBool(GTWStringRef(GTW_ECSSO_TRIED_VF), triedVouchFor);
    if (st == 0)
        st = set.addBool(GTWStringRef(GTW_ECSSO_VF_ERROR), gotVouchForError);
    return st;
}

int GTWeCSSOSessionData::setData(const GTWSessionDataStrings& set) {
    int st = readFlag(set, GTW_ECSSO_TRIED_VF, &triedVouchFor);
    if (st == 0)
        st = readFlag(set, GTW_ECSSO_VF_ERROR, &gotVouchForError);
    return st;
}

// ---- GTWeCSSOMASSessionData ----

GTWSessionData* GTWeCSSOMASSessionData::Creator::create() const {
    if (m_allocator == nullptr)
        gtw_assert_fail(__FILE__, __LINE__, "m_allocator");
    return new (static_cast<GTWAllocator*>(m_allocator))
        GTWeCSSOMASSessionData(type(), instance());
}

void GTWeCSSOMASSessionData::deleteMe() {
    delete this;
}

bool GTWeCSSOMASSessionData::record(const GTWStringRef& s, const GTWStringRef& h,
                                    const GTWStringRef& p, const GTWStringRef& pa,
                                    const GTWStringRef& q) {
    const bool ok = scheme.assign(s) && host.assign(h) && port.assign(p) && path.assign(pa) &&
                    query.assign(q);
    changed();
    return ok;
}

void GTWeCSSOMASSessionData::clear() {
    requestedAuthentication = false;
    scheme.clear();
    host.clear();
    port.clear();
    path.clear();
    query.clear();
    changed();
}

int GTWeCSSOMASSessionData::getData(GTWSessionDataStrings& set) const {
    int st = set.addBool(GTWStringRef(GTW_ECSSO_MAS_REQUESTED), requestedAuthentication);
    if (st != 0)
        return st;
    GTWString url;
    if (!GTWHTTP::buildUrl(refOf(scheme), refOf(host), refOf(port), refOf(path), refOf(query),
                           &url))
        return kNoMemory;
    return set.addString(GTWStringRef(GTW_ECSSO_MAS_URL), refOf(url));
}

int GTWeCSSOMASSessionData::setData(const GTWSessionDataStrings& set) {
    int st = readFlag(set, GTW_ECSSO_MAS_REQUESTED, &requestedAuthentication);
    if (st != 0)
        return st;
    GTWStringRef url;
    st = set.getString(GTWStringRef(GTW_ECSSO_MAS_URL), &url);
    if (st == kAbsent)
        return 0;
    if (st != 0)
        return st;
    if (!GTWHTTP::isAbsoluteURL(url))
        return kInvalid;
    GTWBufferCursor cursor;
    cursor.set(GTWBuffer(url.getData(), url.getLen()));
    GTWStringRef parts[5];
    if (GTWHTTPParser::parseHTTPURL(cursor, &parts[0], &parts[1], &parts[2], &parts[3],
                                    &parts[4]) != 0 ||
        parts[0].getLen() == 0 || parts[1].getLen() == 0)
        return kInvalid;
    GTWString* fields[5] = {&scheme, &host, &port, &path, &query};
    for (int i = 0; i < 5; ++i) {
        GTWString copy;
        if (!copy.assign(parts[i]) && parts[i].getLen() > 0)
            return kNoMemory;
        if (!fields[i]->assign(copy))
            return kNoMemory;
    }
    return 0;
}
