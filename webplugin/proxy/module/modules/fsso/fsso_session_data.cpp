// GTWFSSOSessionData: the session's record of one forms single sign-on login in progress, its
// replication strings and its global sign-on data.
#include <cstdlib>
#include <cstring>
#include <new>

#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/encoders/base64.h"
#include "webplugin/core/html/html_parser.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/core/vyq/vyq.h"
#include "webplugin/proxy/module/modules/fsso/fsso_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_data_strings.h"

namespace {

constexpr int kAbsent = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr uint32_t kVyqNotLoaded = 0x35F02405u;  // QLBIC1029W
constexpr char kDataType[] = "fsso";
constexpr char kMatchedURI[] = "com.kelvani.vr.webgtw.fsso.matchedURI";
constexpr char kRedirectQuery[] = "com.kelvani.vr.webgtw.fsso.redirectQuery";
constexpr char kFilter[] = "com.kelvani.vr.webgtw.fsso.filter";
constexpr char kMethod[] = "com.kelvani.vr.webgtw.fsso.method";
constexpr char kAction[] = "com.kelvani.vr.webgtw.fsso.action";
constexpr char kHidden[] = "com.kelvani.vr.webgtw.fsso.hidden";
constexpr char kVyqUser[] = "com.kelvani.vr.webgtw.fsso.vyq-user";
constexpr char kVyqPassword[] = "com.kelvani.vr.webgtw.fsso.vyq-password";

// Tags of the form's content and the attributes of an input.
const GTWHTMLParser::TagListEntry kFormTags[] = {
    {"/form", 5, 0}, {"/body", 5, 1}, {"input", 5, 2}, {nullptr, 0, GTWHTMLParser::UNKNOWN}};
const GTWHTMLParser::TagListEntry kInputAttrs[] = {
    {"type", 4, 3}, {"name", 4, 4}, {"value", 5, 5}, {nullptr, 0, GTWHTMLParser::UNKNOWN}};

void wipe(std::string& text) {
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

void wipeAndFree(char* text) {
    if (text != nullptr) {
        explicit_bzero(text, std::strlen(text));
        std::free(text);
    }
}

std::string base64(const std::string& bytes) {
    std::string out(gtw_base64_encoded_size(bytes.size()), '\0');
    gtw_base64_std_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          out.data(), out.size());
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t n = 0;
    gtw_base64_std_decode(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()),
                          out.size(), &n);
    out.resize(n);
    return out;
}

// A method code token: the whole token a number up to 4, else 0.
int methodCode(std::string_view token) {
    if (token.empty() || token.size() > 2)
        return 0;
    int value = 0;
    for (char c : token) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value <= 4 ? value : 0;
}

std::string view(const GTWStringRef& ref) {
    return ref.getLen() > 0 ? std::string(ref.getData(), static_cast<size_t>(ref.getLen()))
                            : std::string();
}

}  // namespace

GTWFSSOSessionData::Creator::Creator(const GTWStringRef& instance, GTWFSSOModule* module)
    : GTWSessionDataCreator(GTWStringRef(kDataType), instance), m_module(module) {}

GTWSessionData* GTWFSSOSessionData::Creator::create() const {
    return new GTWFSSOSessionData(instance(), m_module);
}

GTWFSSOSessionData::GTWFSSOSessionData(const GTWStringRef& instance, GTWFSSOModule* module)
    : GTWSessionData(module->creator()->type(), instance),
      m_module(module),
      m_expiry(module->now() + 30) {}

GTWFSSOSessionData::~GTWFSSOSessionData() {
    clearVyq();
}

void GTWFSSOSessionData::clearVyq() {
    wipe(m_vyqUser);
    wipe(m_vyqPassword);
    m_vyqLoaded = false;
}

int GTWFSSOSessionData::getData(GTWSessionDataStrings& set) const {
    auto add = [&](const char* name, const std::string& value, bool secret = false) {
        return set.addString(GTWStringRef(name),
                             GTWStringRef(value.c_str(), static_cast<int32_t>(value.size()), true),
                             nullptr, 0, secret);
    };
    int st = add(kMatchedURI, m_matchedURI);
    if (st == 0)
        st = add(kRedirectQuery, m_redirectQuery);
    if (st == 0 && m_filter != nullptr)
        st = add(kFilter, m_filter->stanzaName());
    if (st == 0)
        st = add(kMethod, m_method == kGET ? "GET" : m_method == kPOST ? "POST" : "UNKNOWN");
    if (st == 0)
        st = add(kAction, m_action);
    if (st == 0 && !m_hiddenInputs.empty()) {
        std::string list;
        for (const GTWFSSOFormInput& in : m_hiddenInputs) {
            if (!list.empty())
                list += ':';
            list += base64(in.name()) + ':' + base64(in.value()) + ':' +
                    std::to_string(in.method());
        }
        st = add(kHidden, list);
    }
    if (st == 0 && m_vyqLoaded) {
        st = add(kVyqUser, m_vyqUser);
        if (st == 0)
            st = add(kVyqPassword, m_vyqPassword, true);
    }
    return st;
}

int GTWFSSOSessionData::setData(const GTWSessionDataStrings& set) {
    GTWStringRef value;
    auto read = [&](const char* name) { return set.getString(GTWStringRef(name), &value); };
    int st = read(kMatchedURI);
    if (st == 0)
        m_matchedURI = view(value);
    else if (st != kAbsent)
        return st;
    if (st = read(kRedirectQuery); st == 0)
        m_redirectQuery = view(value);
    else if (st != kAbsent)
        return st;
    if (st = read(kFilter); st == 0) {
        if (const GTWFSSOFormFilter* f = m_module->findFilter(view(value)); f != nullptr)
            m_filter = f;
    } else if (st != kAbsent) {
        return st;
    }
    if (st = read(kMethod); st == 0) {
        const std::string m = view(value);
        m_method = m == "GET" ? kGET : m == "POST" ? kPOST : kMethodUnknown;
    } else if (st != kAbsent) {
        return st;
    }
    if (st = read(kAction); st == 0)
        m_action = view(value);
    else if (st != kAbsent)
        return st;
    if (st = read(kHidden); st == 0) {
        // Triples of base64 name, base64 value and method code; a short last triple is
        // dropped.
        m_hiddenInputs.clear();
        const std::string list = view(value);
        std::vector<std::string_view> tokens;
        size_t pos = 0;
        while (pos <= list.size()) {
            const size_t colon = list.find(':', pos);
            const size_t end = colon == std::string::npos ? list.size() : colon;
            tokens.emplace_back(list.data() + pos, end - pos);
            pos = end + 1;
        }
        for (size_t i = 0; i + 2 < tokens.size(); i += 3)
            m_hiddenInputs.emplace_back(unbase64(tokens[i]), unbase64(tokens[i + 1]),
                                        methodCode(tokens[i + 2]));
    } else if (st != kAbsent) {
        return st;
    }
    if (st = read(kVyqUser); st == 0) {
        wipe(m_vyqUser);
        m_vyqUser = view(value);
        m_vyqLoaded = true;
    } else if (st != kAbsent) {
        return st;
    }
    if (m_vyqLoaded) {
        st = read(kVyqPassword);
        if (st == 0) {
            wipe(m_vyqPassword);
            m_vyqPassword = view(value);
        } else if (st == kAbsent) {
            clearVyq();
        } else {
            return st;
        }
    }
    return 0;
}

void GTWFSSOSessionData::loadVyqData(GTWSession* session, const GTWFSSOFormFilter* filter) {
    m_filter = filter;
    if (filter == nullptr || !filter->usesVyq() || m_vyqLoaded)
        return;
    const std::string user = gtw_std_string(session->userName());
    char* userId = nullptr;
    char* password = nullptr;
    const int st = gtw_vyq_resource_cred_show(user.c_str(), filter->vyqResource().c_str(),
                                              &userId, &password);
    if (st == 0 && userId != nullptr && password != nullptr) {
        m_vyqUser = userId;
        m_vyqPassword = password;
        m_vyqLoaded = true;
    } else {
        const uint32_t code = st != 0 ? static_cast<uint32_t>(st) : GTW_S_NOT_AVAILABLE;
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kVyqNotLoaded,
                    gtw_std_string(m_module->virtualHostName()).c_str(),
                    gtw_std_string(m_module->name()).c_str(), filter->vyqResource().c_str(),
                    user.c_str(), gtw_status_text(code).c_str(), code);
    }
    wipeAndFree(userId);
    wipeAndFree(password);
}

const std::string* GTWFSSOSessionData::getVyqValue(std::string_view argument) const {
    if (!m_vyqLoaded)
        return nullptr;
    if (argument == "username")
        return &m_vyqUser;
    if (argument == "password")
        return &m_vyqPassword;
    return nullptr;
}

int GTWFSSOSessionData::harvestForm(std::string_view action, int method, GTWHTMLParser& scanner) {
    m_method = method;
    m_action = action;
    GTWTrace* trace = m_module->trace();
    bool done = false;
    while (!done && !scanner.end()) {
        GTWNCPStringRef item;
        const int kind = scanner.tag(kFormTags, item);
        if (kind == 0 || kind == 1) {
            done = true;
        } else if (kind == 2) {
            bool hasType = false;
            bool taken = false;
            GTWNCPStringRef nameRaw;
            GTWNCPStringRef valueRaw;
            // Each attribute moves the scanner on within the tag; the item's length bounds them.
            for (int32_t guard = item.getLen(); !scanner.tagEnd() && guard > 0; --guard) {
                GTWStringRef attrName;
                GTWNCPStringRef raw;
                const int attr = scanner.attribute(kInputAttrs, attrName, raw);
                if (attr == 3) {
                    hasType = true;
                    const GTWNCPStringRef t = raw;
                    const std::string_view plain =
                        GTWFSSOFormInput::unquote(std::string_view(t.getData(), static_cast<size_t>(t.getLen())));
                    taken = (plain.size() == 6 && GTWHTMLParser::compare(raw, "hidden")) ||
                            (plain.size() == 6 && GTWHTMLParser::compare(raw, "submit"));
                } else if (attr == 4) {
                    nameRaw = raw;
                } else if (attr == 5) {
                    valueRaw = raw;
                } else if (attr == GTWHTMLParser::UNKNOWN && attrName.getLen() == 0) {
                    break;
                }
            }
            if ((!hasType || taken) && nameRaw.getLen() > 0) {
                m_hiddenInputs.emplace_back(
                    std::string_view(nameRaw.getData(), static_cast<size_t>(nameRaw.getLen())),
                    std::string_view(valueRaw.getData(), static_cast<size_t>(valueRaw.getLen())),
                    GTWFSSOFormInput::kSTRING);
                GTW_TRACE(trace, 4, "Harvesting hidden input %s\n",
                          m_hiddenInputs.back().name().c_str());
            }
        }
        scanner.commit();
    }
    return 0;
}
