#include "reverseproxy/daemon/junctions/database/conversion/ksvxjuncent.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/ksutil/uuid.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr const char* kVersion = "7.0.0.0 (Build 121024)";

const char* const kJunctionElements[] = {
    "VERSION", "NAME", "JUCTYPE", "HARDLIMIT", "SOFTLIMIT", "PARTNER", "REPLICASET", "BASICAUTH",
    "VYQTARGET", "CLIENTID", "MUTAUTHBA", "MUTAUTHBAUP", "MUTAUTHCERT", "MUTAUTHCERTLABEL",
    "SCRIPTCOOKIE", "SCRIPTCOOKIEUSEFOCUS", "SCRIPTCOOKIETRAILER", "SCRIPTCOOKIEHEAD",
    "SCRIPTCOOKIETOSPEC", "COOKIENAMEINCLUDEPATH", "TRANSPARENTPATH", "NEXOJCTSSO",
    "REMOTEADDRESS", "KQSSL", "VIRTUALHOSTJCT", "ISPARTNER", "STATEFUL", "RULEREASON",
    "SESSIONCOOKIE", "FSSOCONFFILE", "ZORBKEYFILE", "ZORBKEYFILEPASSWD", "ZORBVERSION2",
    "PRESERVECOOKIENAMES", "REQUESTENCODING", "DFSLOCDIR", "LOCAL_TCP", "VIRTHOSTNM", "MINQOP"};
const char* const kServerElements[] = {
    "UUID", "TCPHOST", "TCPPORT", "HOST", "PORT", "SERVERDN", "URLQC", "LOCALADDRESS",
    "CASEINS", "MUTUALSSLPORT", "MUTUALSSLVIRTHOSTNM", "WIN32SUP", "OPERATIONALMODE",
    "WHENTHROTTLED", "TARGETKQ"};

struct Named {
    const char* name;
    uint32_t value;
};

const Named kTypes[] = {{"tcp", JCT_TYPE_TCP},           {"ssl", JCT_TYPE_SSL},
                        {"local", JCT_TYPE_LOCAL},       {"tcpproxy", JCT_TYPE_TCPPROXY},
                        {"sslproxy", JCT_TYPE_SSLPROXY}, {"mutual", JCT_TYPE_MUTUAL}};
const Named kBasicAuth[] = {{"ignore", 1}, {"filter", 2}, {"supply", 4}, {"use VYQ", 8}};
const Named kClientId[] = {
    {"insert_all", 0x7810},          {"insert", 0x7810},
    {"insert_pass_user", 0x810},     {"insert_pass_groups", 0x1010},
    {"insert_pass_creds", 0x2010},   {"insert_pass_longname", 0x4010},
    {"insert_pass_usgr", 0x1810},    {"insert_pass_uscr", 0x2810},
    {"insert_pass_usln", 0x4810},    {"insert_pass_grcr", 0x3010},
    {"insert_pass_grln", 0x5010},    {"insert_pass_crln", 0x6010},
    {"insert_pass_usgrcr", 0x3810},  {"insert_pass_usgrln", 0x5810},
    {"insert_pass_uscrln", 0x6810},  {"insert_pass_grcrln", 0x7010}};
const Named kEncodings[] = {{"utf8_bin", 0}, {"utf8_uri", 1}, {"lcp_bin", 2}, {"lcp_uri", 3}};
const Named kModes[] = {{"offline", 0}, {"throttled", 1}, {"online", 2}};

// Flags whose start tag sets a remote flag.
const Named kRemoteFlags[] = {
    {"STATEFUL", JCT_STATEFUL},
    {"RULEREASON", JCT_RULEREASON},
    {"KQSSL", JCT_KQSSL},
    {"REMOTEADDRESS", JCT_REMOTEADDRESS},
    {"MUTAUTHCERT", JCT_MUTAUTHCERT},
    {"MUTAUTHBA", JCT_MUTAUTHBA},
    {"SCRIPTCOOKIE", JCT_SCRIPTCOOKIE},
    {"SCRIPTCOOKIEUSEFOCUS", JCT_SCRIPTCOOKIEUSEFOCUS},
    {"SCRIPTCOOKIETRAILER", JCT_SCRIPTCOOKIETRAILER},
    {"SCRIPTCOOKIEHEAD", JCT_SCRIPTCOOKIEHEAD},
    {"SCRIPTCOOKIETOSPEC", JCT_SCRIPTCOOKIETOSPEC},
    {"SESSIONCOOKIE", JCT_SESSIONCOOKIE},
    {"PRESERVECOOKIENAMES", JCT_PRESERVECOOKIENAMES},
    {"COOKIENAMEINCLUDEPATH", JCT_COOKIENAMEINCLUDEPATH},
    {"ZORBKEYFILE", JCT_ZORBKEYFILE},
    {"ZORBVERSION2", JCT_ZORBVERSION2},
    {"TRANSPARENTPATH", JCT_TRANSPARENTPATH},
    {"NEXOJCTSSO", JCT_NEXOJCTSSO}};

// Flags written after the script-cookie group, in order.
const Named kWrittenFlags[] = {
    {"COOKIENAMEINCLUDEPATH", JCT_COOKIENAMEINCLUDEPATH},
    {"TRANSPARENTPATH", JCT_TRANSPARENTPATH},
    {"NEXOJCTSSO", JCT_NEXOJCTSSO},
    {"REMOTEADDRESS", JCT_REMOTEADDRESS},
    {"KQSSL", JCT_KQSSL},
    {"VIRTUALHOSTJCT", JCT_VIRTUALHOSTJCT},
    {"ISPARTNER", JCT_ISPARTNER},
    {"STATEFUL", JCT_STATEFUL},
    {"RULEREASON", JCT_RULEREASON},
    {"SESSIONCOOKIE", JCT_SESSIONCOOKIE}};

template <size_t N>
const Named* find_name(const Named (&table)[N], const std::string& word) {
    for (const Named& n : table) {
        if (word == n.name) {
            return &n;
        }
    }
    return nullptr;
}

template <size_t N>
const char* name_of(const Named (&table)[N], uint32_t value) {
    for (const Named& n : table) {
        if (n.value == value) {
            return n.name;
        }
    }
    return nullptr;
}

int64_t leading_integer(const std::string& text) {
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return 0;
    }
    return v;
}

uint32_t leading_u32(const std::string& text) {
    int64_t v = leading_integer(text);
    if (v < INT32_MIN || v > INT32_MAX) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

void set_text(char** field, const std::string& text) {
    ::free(*field);
    *field = xstrdup(text.c_str());
}

// Texts that the writer spells "null" when absent: "null" and the empty text read as absent.
void set_optional_text(char** field, const std::string& text) {
    ::free(*field);
    *field = text.empty() || text == "null" ? nullptr : xstrdup(text.c_str());
}

// The decoded text up to its first zero byte.
void set_base64_text(char** field, const std::string& text) {
    unsigned char* decoded = nullptr;
    uint32_t length = 0;
    mime64_decode(text.c_str(), static_cast<uint32_t>(text.size()), &decoded, &length);
    ::free(*field);
    *field = nullptr;
    if (decoded != nullptr) {
        size_t n = strnlen(reinterpret_cast<const char*>(decoded), length);
        *field = static_cast<char*>(xmalloc(n + 1));
        memcpy(*field, decoded, n);
        (*field)[n] = '\0';
        memset(decoded, 0, length);
        ::free(decoded);
    }
}

}  // namespace

ksVXjuncent::ksVXjuncent(ifile* reader, JunctionDefinition* definition)
    : m_definition(definition) {
    m_file = reader;
    m_rootName = "JUNCTION";
    m_rootNames.assign(1, "JUNCTION");
    m_objectTypes.assign(1, "VXROUTE");
    for (const char* n : kJunctionElements) {
        m_elementNames.emplace_back(n);
    }
    for (const char* n : kServerElements) {
        m_elementNames.emplace_back(n);
    }
    m_context = "ksVXjuncent::Read() ";
    reader->registerHandle(this);
    definition->free();
    definition->clear();
}

ksVXjuncent::ksVXjuncent(ifile* writer, const char* junctionName,
                         const JunctionDefinition* definition)
    : m_junctionName(junctionName != nullptr ? junctionName : ""), m_source(definition) {
    m_file = writer;
    m_rootName = "JUNCTION";
    m_objectTypes.assign(1, "VXROUTE");
    m_context = "ksVXjuncent::Write() ";
}

void ksVXjuncent::Read() { m_file->Parse(); }

void ksVXjuncent::refuse(const char* format) const {
    throw migrationException_(format, m_junctionName.c_str(), m_context.c_str());
}

JunctionServerRecord* ksVXjuncent::openServer() {
    JunctionDefinition& d = *m_definition;
    JunctionServerRecord* s = d.addServer();
    if (s == nullptr) {
        throw migrationException_("Parser failed %s", "out of memory", m_context.c_str());
    }
    s->type = d.type;
    s->proxyHost = xstrdup("");
    s->junctionFlags = d.remote.flags;
    if ((d.remote.flags & (JCT_MUTAUTHCERT | JCT_MUTAUTHBA)) != 0 &&
        d.remote.mutualAuthData != nullptr) {
        s->keyLabel = xstrdup(d.remote.mutualAuthData);
    }
    s->operationalMode = 2;
    ++m_servers;
    m_serverOpen = true;
    return s;
}

void ksVXjuncent::startElement(const char* name, const std::vector<std::string>&) {
    m_currentElement = name;
    if (m_definition == nullptr) {
        return;
    }
    JunctionDefinition& d = *m_definition;
    bool remote = jct_is_remote_type(d.type);
    bool local = d.type == JCT_TYPE_LOCAL;
    for (const Named& f : kRemoteFlags) {
        if (strcmp(name, f.name) == 0) {
            if (remote) {
                d.remote.flags |= f.value;
            }
            return;
        }
    }
    if (strcmp(name, "VIRTUALHOSTJCT") == 0 || strcmp(name, "ISPARTNER") == 0) {
        uint32_t bit = name[0] == 'V' ? JCT_VIRTUALHOSTJCT : JCT_ISPARTNER;
        (local ? d.local.flags : d.remote.flags) |= bit;
    } else if (strcmp(name, "LOCAL_TCP") == 0) {
        if (local) {
            d.local.flags |= JCT_LOCAL_TCP;
        }
    } else if (strcmp(name, "CASEINS") == 0 || strcmp(name, "WIN32SUP") == 0) {
        if (m_serverOpen && remote && d.remote.serverCount > 0) {
            d.remote.servers[d.remote.serverCount - 1].flags |= name[0] == 'C' ? 1u : 2u;
        }
    }
}

void ksVXjuncent::characterData(const std::string& text, bool first) {
    if (m_definition == nullptr) {
        return;
    }
    JunctionDefinition& d = *m_definition;
    const std::string& e = m_currentElement;
    bool remote = jct_is_remote_type(d.type);
    bool local = d.type == JCT_TYPE_LOCAL;
    const char* op_refused = "Inconsistant operation for junction type:%s ";
    if (e == "JUNCTION" || e == "VERSION") {
        return;
    }
    if (e == "NAME") {
        set_text(&d.point, text);
        m_junctionName = text;
    } else if (e == "JUCTYPE") {
        if (const Named* t = find_name(kTypes, text)) {
            d.type = t->value;
        }
    } else if (e == "HARDLIMIT") {
        d.hardLimit = leading_u32(text);
    } else if (e == "SOFTLIMIT") {
        d.softLimit = leading_u32(text);
    } else if (e == "PARTNER") {
        set_text(&d.partner, text);
    } else if (e == "REPLICASET") {
        set_text(&d.replicaSet, text);
    } else if (e == "VIRTHOSTNM" && local) {
        set_optional_text(&d.local.virtualHostName, text);
    } else if (e == "BASICAUTH" || e == "CLIENTID") {
        if (remote) {
            const Named* n = e == "BASICAUTH" ? find_name(kBasicAuth, text) : find_name(kClientId, text);
            if (n != nullptr) {
                d.remote.flags |= n->value;
            }
        }
    } else if (e == "VYQTARGET" || e == "FSSOCONFFILE") {
        if (!remote) {
            refuse(op_refused);
        }
        set_text(e == "VYQTARGET" ? &d.remote.vyqTarget : &d.remote.fssoConfigFile, text);
    } else if (e == "REQUESTENCODING") {
        if (!remote) {
            refuse(op_refused);
        }
        const Named* n = find_name(kEncodings, text);
        if (n == nullptr) {
            refuse("Inconsistant option for junction encoding:%s ");
        }
        d.remote.flags |= JCT_REQUESTENCODING;
        d.remote.requestEncoding = n->value;
    } else if (e == "DFSLOCDIR") {
        if (!local) {
            refuse(op_refused);
        }
        set_optional_text(&d.local.documentRoot, text);
    } else if (e == "MINQOP") {
        refuse(op_refused);
    } else if (e == "ZORBKEYFILE" || e == "ZORBKEYFILEPASSWD" || e == "MUTAUTHBAUP" ||
               e == "MUTAUTHCERTLABEL") {
        if (!remote) {
            return;
        }
        if (e == "ZORBKEYFILE") {
            set_text(&d.remote.zorbKeyFile, text);
            d.remote.flags |= JCT_ZORBKEYFILE;
        } else if (e == "ZORBKEYFILEPASSWD") {
            set_base64_text(&d.remote.zorbKeyFilePassword, text);
            d.remote.flags |= JCT_ZORBKEYFILE;
        } else if (e == "MUTAUTHBAUP") {
            set_base64_text(&d.remote.mutualAuthData, text);
        } else {
            set_text(&d.remote.mutualAuthData, text);
        }
    } else {
        // A server element, or a junction-level element without a meaning for its text.
        if (e == "UUID" && first) {
            m_serverOpen = false;
        }
        if (!m_serverOpen) {
            if (!remote) {
                refuse("Inconsistant operation for junction type: %s ");
            }
            openServer();
        }
        JunctionServerRecord& s = d.remote.servers[d.remote.serverCount - 1];
        if (e == "UUID") {
            ks_uuid_t parsed;
            uint32_t status = 1;
            ks_uuid_from_string(text.c_str(), &parsed, &status);
            if (status == 0) {
                s.uuid = parsed;
            }
        } else if (e == "TCPHOST") {
            set_optional_text(&s.proxyHost, text);
        } else if (e == "TCPPORT") {
            s.proxyPort = leading_u32(text);
        } else if (e == "HOST") {
            set_optional_text(&s.host, text);
        } else if (e == "PORT") {
            s.port = leading_u32(text);
        } else if (e == "VIRTHOSTNM") {
            set_optional_text(&s.virtualHostName, text);
        } else if (e == "SERVERDN") {
            set_optional_text(&s.serverDN, text);
        } else if (e == "URLQC") {
            set_optional_text(&s.queryContentsURL, text);
        } else if (e == "LOCALADDRESS") {
            set_text(&s.localAddress, text);
        } else if (e == "MUTUALSSLPORT") {
            s.mutualHttpsPort = leading_u32(text);
        } else if (e == "MUTUALSSLVIRTHOSTNM") {
            set_text(&s.mutualHttpsVirtualHostName, text);
        } else if (e == "OPERATIONALMODE") {
            const Named* m = find_name(kModes, text);
            s.operationalMode = m != nullptr ? m->value : 2;
        } else if (e == "WHENTHROTTLED") {
            // All 64 bits; older files hold the low 32 bits as a signed number, read the same.
            s.throttledSince = leading_integer(text);
        }
    }
}

void ksVXjuncent::endElement(const char*) {
    if (m_definition != nullptr && jct_is_remote_type(m_definition->type)) {
        m_definition->remote.serverType = m_definition->type;
    }
}

void ksVXjuncent::writeValue(const char* name, const char* text) {
    m_file->writeStartTag(name, true);
    m_file->writeText(text);
    m_file->writeEndTag(name);
}

void ksVXjuncent::writeNumber(const char* name, long long value) {
    char text[32];
    snprintf(text, sizeof text, "%lld", value);
    writeValue(name, text);
}

void ksVXjuncent::writeBase64(const char* name, const char* text) {
    char* coded = mime64_encode(reinterpret_cast<const unsigned char*>(text),
                                static_cast<uint32_t>(strlen(text) + 1));
    if (coded == nullptr) {
        throw migrationException_("Write failure: %s", "out of memory", m_context.c_str());
    }
    writeValue(name, coded);
    ::free(coded);
}

void ksVXjuncent::Write() {
    if (m_source == nullptr) {
        throw migrationException_("Write failure: %s", "Junction info was NULL",
                                  "ksVXjuncent::Write() ");
    }
    const JunctionDefinition& d = *m_source;
    auto or_null = [](const char* t) { return t != nullptr ? t : "null"; };
    m_file->writeStartTag("JUNCTION", false);
    writeValue("VERSION", kVersion);
    writeValue("NAME", d.point != nullptr ? d.point : "");
    const char* type = name_of(kTypes, d.type);
    writeValue("JUCTYPE", type != nullptr ? type : "unknown");
    writeNumber("HARDLIMIT", static_cast<int32_t>(d.hardLimit));
    writeNumber("SOFTLIMIT", static_cast<int32_t>(d.softLimit));
    if (d.partner != nullptr) {
        writeValue("PARTNER", d.partner);
    }
    if (d.replicaSet != nullptr) {
        writeValue("REPLICASET", d.replicaSet);
    }
    if (jct_is_remote_type(d.type)) {
        const auto& r = d.remote;
        const char* basic = name_of(kBasicAuth, r.flags & JCT_BASICAUTH);
        writeValue("BASICAUTH", basic != nullptr ? basic : "unknown");
        if (r.vyqTarget != nullptr) {
            writeValue("VYQTARGET", r.vyqTarget);
        }
        uint32_t ident = r.flags & 0x7810;
        if ((ident & JCT_CLIENTID) == 0) {
            writeValue("CLIENTID", "do not insert");
        } else if (ident == JCT_CLIENTID) {
            m_file->writeStartTag("CLIENTID", true);
            m_file->writeEndTag("CLIENTID");
        } else {
            writeValue("CLIENTID", name_of(kClientId, ident));
        }
        if ((r.flags & JCT_MUTAUTHBA) != 0) {
            m_file->writeEmptyTag("MUTAUTHBA");
            if (r.mutualAuthData != nullptr) {
                writeBase64("MUTAUTHBAUP", r.mutualAuthData);
            }
        }
        if ((r.flags & JCT_MUTAUTHCERT) != 0) {
            m_file->writeEmptyTag("MUTAUTHCERT");
            if (r.mutualAuthData != nullptr) {
                writeValue("MUTAUTHCERTLABEL", r.mutualAuthData);
            }
        }
        if ((r.flags & JCT_SCRIPTCOOKIE) != 0) {
            m_file->writeEmptyTag("SCRIPTCOOKIE");
            const Named group[] = {{"SCRIPTCOOKIEUSEFOCUS", JCT_SCRIPTCOOKIEUSEFOCUS},
                                   {"SCRIPTCOOKIETRAILER", JCT_SCRIPTCOOKIETRAILER},
                                   {"SCRIPTCOOKIEHEAD", JCT_SCRIPTCOOKIEHEAD},
                                   {"SCRIPTCOOKIETOSPEC", JCT_SCRIPTCOOKIETOSPEC}};
            for (const Named& f : group) {
                if ((r.flags & f.value) != 0) {
                    m_file->writeEmptyTag(f.name);
                }
            }
        }
        for (const Named& f : kWrittenFlags) {
            if ((r.flags & f.value) != 0) {
                m_file->writeEmptyTag(f.name);
            }
        }
        if (r.fssoConfigFile != nullptr) {
            writeValue("FSSOCONFFILE", r.fssoConfigFile);
        }
        if ((r.flags & JCT_ZORBKEYFILE) != 0) {
            if (r.zorbKeyFile != nullptr) {
                writeValue("ZORBKEYFILE", r.zorbKeyFile);
            }
            if (r.zorbKeyFilePassword != nullptr) {
                writeBase64("ZORBKEYFILEPASSWD", r.zorbKeyFilePassword);
            }
            if ((r.flags & JCT_ZORBVERSION2) != 0) {
                m_file->writeEmptyTag("ZORBVERSION2");
            }
        }
        if ((r.flags & JCT_PRESERVECOOKIENAMES) != 0) {
            m_file->writeEmptyTag("PRESERVECOOKIENAMES");
        }
        if ((r.flags & JCT_REQUESTENCODING) != 0) {
            const char* coding = name_of(kEncodings, r.requestEncoding);
            m_file->writeStartTag("REQUESTENCODING", true);
            if (coding != nullptr) {
                m_file->writeText(coding);
            }
            m_file->writeEndTag("REQUESTENCODING");
        }
        for (int32_t i = 0; i < r.serverCount; ++i) {
            const JunctionServerRecord& s = r.servers[i];
            char* uuid = nullptr;
            uint32_t status = 1;
            ks_uuid_to_string(&s.uuid, &uuid, &status);
            writeValue("UUID", status == 0 && uuid != nullptr ? uuid : "");
            ks_uuid_string_free(&uuid, &status);
            if (s.type == JCT_TYPE_TCPPROXY || s.type == JCT_TYPE_SSLPROXY) {
                writeValue("TCPHOST", s.proxyHost != nullptr && s.proxyHost[0] != '\0'
                                          ? s.proxyHost
                                          : "null");
                writeNumber("TCPPORT", static_cast<int32_t>(s.proxyPort));
            }
            if (jct_is_remote_type(s.type)) {
                writeValue("HOST", or_null(s.host));
                writeNumber("PORT", static_cast<int32_t>(s.port));
                writeValue("VIRTHOSTNM", or_null(s.virtualHostName));
                writeValue("SERVERDN", or_null(s.serverDN));
                writeValue("URLQC", or_null(s.queryContentsURL));
                if (s.localAddress != nullptr) {
                    writeValue("LOCALADDRESS", s.localAddress);
                }
                if ((s.flags & 1) != 0) {
                    m_file->writeEmptyTag("CASEINS");
                }
                if (s.mutualHttpsPort != 0) {
                    writeNumber("MUTUALSSLPORT", static_cast<int32_t>(s.mutualHttpsPort));
                }
                if (s.mutualHttpsVirtualHostName != nullptr) {
                    writeValue("MUTUALSSLVIRTHOSTNM", s.mutualHttpsVirtualHostName);
                }
                if ((s.flags & 2) != 0) {
                    m_file->writeEmptyTag("WIN32SUP");
                }
            }
            const char* mode = name_of(kModes, s.operationalMode);
            writeValue("OPERATIONALMODE", mode != nullptr ? mode : "unknown");
            writeNumber("WHENTHROTTLED", s.throttledSince);
        }
    } else if (d.type == JCT_TYPE_LOCAL) {
        const auto& l = d.local;
        writeValue("DFSLOCDIR", or_null(l.documentRoot));
        if ((l.flags & JCT_VIRTUALHOSTJCT) != 0) {
            m_file->writeEmptyTag("VIRTUALHOSTJCT");
        }
        if ((l.flags & JCT_ISPARTNER) != 0) {
            m_file->writeEmptyTag("ISPARTNER");
        }
        if ((l.flags & JCT_LOCAL_TCP) != 0) {
            m_file->writeEmptyTag("LOCAL_TCP");
        }
        if (l.virtualHostName != nullptr) {
            writeValue("VIRTHOSTNM", l.virtualHostName);
        }
    }
    m_file->writeEndTag("JUNCTION");
}
