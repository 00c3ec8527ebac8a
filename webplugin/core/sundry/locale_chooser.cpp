#include "webplugin/core/sundry/locale_chooser.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webplugin/config_mgr/config_data.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_schema.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/svc_handles.h"
#include "webplugin/core/trace/trace.h"
#include "webruntime/webcore/accept_list.h"
#include "webruntime/webcore/wildmat.h"

namespace {

// The names a header accepts, from at most max of its elements, the most wanted first
// (accept_list.h: a name of weight 0 is refused); each name of at most 17 characters.
std::vector<std::string> splitHeader(const GTWStringRef& header, size_t max) {
    std::string h(header.getData() ? header.getData() : "", static_cast<size_t>(header.getLen()));
    std::vector<std::string> names;
    for (std::string_view name : accept_list_preferred(h, max)) {
        names.emplace_back(name.substr(0, 17));
    }
    return names;
}

// Names that reach page paths and table files: letters, digits and a few separators only.
bool plainName(const std::string& n, const char* extra) {
    if (n.empty() || n.find("..") != std::string::npos)
        return false;
    for (unsigned char c : n) {
        if (!isalnum(c) && strchr(extra, c) == nullptr)
            return false;
    }
    return true;
}

void appendItem(GTWString& out, const char* text) {
    if (out.getLen() > 0)
        out.append(",");
    out.append(text);
}

// Tokens of a user-agent entry value: split at commas, leading blanks skipped, a token may be
// quoted (the rest up to the next comma is then ignored).
std::vector<std::string> tokens(const std::string& v) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < v.size()) {
        while (p < v.size() && v[p] == ' ')
            ++p;
        if (p >= v.size())
            break;
        std::string t;
        if (v[p] == '"' || v[p] == '\'') {
            char q = v[p];
            size_t close = v.find(q, p + 1);
            t = v.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
            size_t comma = close == std::string::npos ? std::string::npos : v.find(',', close);
            p = comma == std::string::npos ? v.size() : comma + 1;
        } else {
            size_t comma = v.find(',', p);
            t = v.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
            p = comma == std::string::npos ? v.size() : comma + 1;
        }
        out.push_back(t);
    }
    return out;
}

GTWConfigSchemaEntry* entry(const char* stanza, const char* key, const char* def) {
    auto* e = new GTWConfigSchemaEntry;
    e->set(stanza, key, false, def);
    return e;
}

bool matches(const GTWNCPStringRef& ua, const GTWString& pattern) {
    std::string text(ua.getData() ? ua.getData() : "", static_cast<size_t>(ua.getLen()));
    return wildmat(text.c_str(), pattern.getData()) != 0;
}

}  // namespace

GTWLocaleDecisionMaker::GTWLocaleDecisionMaker() : m_patterns(true, nullptr) {}

GTWLocaleDecisionMaker::~GTWLocaleDecisionMaker() = default;

uint32_t GTWLocaleDecisionMaker::shutdown() {
    if (m_initialised) {
        m_initialised = false;
        m_patterns.clear();
    }
    return 0;
}

uint32_t GTWLocaleDecisionMaker::initialize(GTWConfigMgr* mgr, const char* stanza) {
    if (m_initialised)
        return GTW_S_ALREADY_INIT;
    auto* schema = new GTWConfigEntriesSchema("GTWLocaleDecisionMaker");
    schema->addEntry(entry(stanza, "use-accept-charset-header", nullptr));
    schema->addEntry(entry(stanza, "use-accept-language-header", nullptr));
    schema->addEntry(entry("ksweb-plugins", "use-accept-charset-header", "true"));
    schema->addEntry(entry("ksweb-plugins", "use-accept-language-header", "true"));
    int id = 0;
    uint32_t st = mgr->registerSchema(schema, &id, false);
    if (st != 0)
        return st;
    GTWConfigBoolean own[2], general[2];
    for (int i = 0; i < 2; ++i) {
        schema->loadData(&own[i], i);
        schema->loadData(&general[i], i + 2);
    }
    auto choose = [&](int i) {
        return own[i].dataIsSet() && !own[i].isDefault() ? own[i].getValue()
                                                         : general[i].getValue();
    };
    m_useCharset = choose(0);
    m_useLanguage = choose(1);

    auto* ua = new GTWConfigStanzaSchemaT<GTWString>("GTWLocaleDecisionMaker");
    ua->setStanza(GTWStringRef("user-agent"));
    ua->setQualifier(stanza);
    st = mgr->registerSchema(ua, &id, false);
    if (st != 0)
        return st;
    GTWHashTable<GTWString, GTWString> table;
    if ((st = table.initialize(50, true)) != 0)
        return st;
    if ((st = ua->loadEntries(table)) != 0)
        return st;
    for (auto it = table.begin(); !it.atEnd(); ++it) {
        const GTWString& key = *it.key();
        std::string value(it.value()->getData(), static_cast<size_t>(it.value()->getLen()));
        std::vector<std::string> t = tokens(value);
        if (t.size() < 2) {
            std::string k(key.getData(), static_cast<size_t>(key.getLen()));
            GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_BAD_CONFIG_VALUE_LOG, "user-agent",
                        mgr->getFileName().getData(), k.c_str(), value.c_str());
            return GTW_S_BAD_CONFIG_VALUE;
        }
        auto* p = new (std::nothrow) UserAgentPattern;
        if (p == nullptr)
            return GTW_S_NO_MEMORY;
        p->pattern.append(key.getData(), key.getLen());
        p->languages.append(t[0].c_str());
        p->charsets.append(t[1].c_str());
        GTWUTF8ToCPConverter(gtwsvc_get_local_code_page())
            .convert(p->lcpCharsets, (t.size() > 2 ? t[2] : t[1]).c_str());
        if (m_patterns.append(p) != 0) {
            delete p;
            return GTW_S_NO_MEMORY;
        }
    }
    m_initialised = true;
    return 0;
}

uint32_t GTWLocaleDecisionMaker::generateLanguageList(const GTWStringRef& acceptLanguage,
                                                      const GTWNCPStringRef& userAgent,
                                                      GTWString& out) {
    out.clear();
    if (m_useLanguage) {
        std::string collected;
        for (const std::string& name : splitHeader(acceptLanguage, 10)) {
            if (!plainName(name, "-_"))
                continue;
            char canonical[32];
            if (nqs_canonical_loc(name.c_str(), canonical, sizeof canonical) != 0)
                continue;
            appendItem(out, canonical);
            if (strcasecmp(name.c_str(), "en") == 0)
                out.append(",C");
            const char* us = strchr(canonical, '_');
            if (us != nullptr) {
                std::string part =
                    std::string(canonical, static_cast<size_t>(us - canonical)) + ",";
                if (("," + collected).find("," + part) == std::string::npos)
                    collected += part;
            }
        }
        if (out.getLen() > 0) {
            out.append(",");
            out.append(collected.c_str());
        }
    }
    for (auto it = m_patterns.begin(); !it.atEnd(); ++it) {
        if (matches(userAgent, (*it)->pattern))
            appendItem(out, (*it)->languages.getData());
    }
    return 0;
}

uint32_t GTWLocaleDecisionMaker::generateCharsetList(const GTWStringRef& acceptCharset,
                                                     const GTWNCPStringRef& userAgent,
                                                     GTWString& out, GTWLCPString* lcpOut) {
    out.clear();
    if (lcpOut)
        lcpOut->clear();
    nqs_cs_t local = gtwsvc_get_local_code_page();
    if (m_useCharset) {
        for (const std::string& name : splitHeader(acceptCharset, 15)) {
            if (!plainName(name, "-_.:"))
                continue;
            appendItem(out, name.c_str());
        }
        if (lcpOut)
            GTWUTF8ToCPConverter(local).convert(*lcpOut, out);
    }
    for (auto it = m_patterns.begin(); !it.atEnd(); ++it) {
        if (!matches(userAgent, (*it)->pattern))
            continue;
        appendItem(out, (*it)->charsets.getData());
        if (lcpOut) {
            if (lcpOut->getLen() > 0)
                lcpOut->append(",");
            lcpOut->append((*it)->lcpCharsets);
        }
    }
    const char* name = nqs_get_cs_name(local);
    if (name != nullptr) {
        appendItem(out, name);
        if (lcpOut) {
            if (lcpOut->getLen() > 0)
                lcpOut->append(",");
            lcpOut->append(name);
        }
    }
    return 0;
}

namespace {

GTWTrace* g_charsetTrace = nullptr;
std::once_flag g_traceOnce;

void charsetTrace(const char* format, const char* arg = nullptr) {
    if (g_charsetTrace != nullptr && g_charsetTrace->enabled(4)) {
        g_charsetTrace->ftrace(4, __FILE__, __LINE__, format, arg);
    }
}

// Handles by charset name, made once per name (a name without a handle is remembered too), so
// that a request never makes the text library read a table file.
nqs_cs_t handleFor(const std::string& name) {
    static std::mutex lock;
    static auto* cache = new std::map<std::string, nqs_cs_t>;
    if (!plainName(name, "-_.:"))
        return nullptr;
    std::lock_guard<std::mutex> g(lock);
    auto it = cache->find(name);
    if (it == cache->end())
        it = cache->emplace(name, nqs_cs_new(name.c_str())).first;
    return it->second ? nqs_cs_dup(it->second) : nullptr;
}

bool roundTrip(nqs_cs_t cs, const GTWStringRefT<char>& raw, GTWString& out) {
    out.clear();
    if (GTWCPToUTF8Converter(cs).convert(out, raw) != 0)
        return false;
    GTWLCPString back;
    if (GTWUTF8ToCPConverter(cs).convert(back, out) != 0)
        return false;
    return back.getLen() == raw.getLen() &&
           memcmp(back.getData(), raw.getData(), static_cast<size_t>(raw.getLen())) == 0;
}

}  // namespace

GTWCharsetDecoder::Context::~Context() {
    set(nullptr);
}

void GTWCharsetDecoder::Context::set(nqs_cs_t cs) {
    if (m_cs != nullptr && m_cs != cs)
        nqs_cs_free(m_cs);
    m_cs = cs;
}

GTWCharsetDecoder::GTWCharsetDecoder() {
    initializeTrace();
}

void GTWCharsetDecoder::initializeTrace() {
    std::call_once(g_traceOnce, [] {
        if (GTWTraceRegistry* r = GTWTraceRegistry::instance()) {
            g_charsetTrace = r->add("kswebgtw.charset");
        }
    });
}

uint32_t GTWCharsetDecoder::initialize(GTWConfigMgr* mgr, const GTWString& stanza) {
    return m_chooser.initialize(mgr, stanza.getData());
}

uint32_t GTWCharsetDecoder::decode(const GTWStringRef& acceptCharset,
                                   const GTWNCPStringRef& userAgent, const GTWStringRefT<char>& raw,
                                   GTWString& out, Context& context) {
    GTWString list;
    uint32_t st = m_chooser.generateCharsetList(acceptCharset, userAgent, list);
    if (st != 0)
        return st;
    charsetTrace("  charset list: %s", list.getData());
    out.clear();
    std::string l(list.getData(), static_cast<size_t>(list.getLen()));
    size_t p = 0;
    const char* def = nqs_get_cs_name(nullptr);
    while (p < l.size()) {
        while (p < l.size() && l[p] == ' ')
            ++p;
        size_t comma = l.find(',', p);
        std::string name = l.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        p = comma == std::string::npos ? l.size() : comma + 1;
        out.clear();
        nqs_cs_t cs = handleFor(name);
        if (cs == nullptr)
            continue;
        const char* csName = nqs_get_cs_name(cs);
        if (def != nullptr && csName != nullptr && strcmp(csName, def) == 0) {
            out.append(raw.getData(), raw.getLen());
            context.set(nullptr);
            nqs_cs_free(cs);
            charsetTrace("  no decoding is required");
            break;
        }
        if (raw.getLen() > 0 && roundTrip(cs, raw, out)) {
            context.set(cs);
            charsetTrace("  decoded with : %s", csName);
            break;
        }
        out.clear();
        nqs_cs_free(cs);
    }
    if (out.getLen() == 0) {
        charsetTrace("  decode failed");
        return GTW_S_CHARSET_DECODE;
    }
    return 0;
}

uint32_t GTWCharsetDecoder::decode(Context& context, const GTWStringRefT<char>& raw,
                                   GTWString& out) {
    out.clear();
    if (context.codeSet() == nullptr) {
        out.append(raw.getData(), raw.getLen());
        charsetTrace("  no decoding is required");
        return 0;
    }
    if (!roundTrip(context.codeSet(), raw, out)) {
        out.clear();
        charsetTrace("  decode failed");
        return GTW_S_CHARSET_DECODE;
    }
    return 0;
}
