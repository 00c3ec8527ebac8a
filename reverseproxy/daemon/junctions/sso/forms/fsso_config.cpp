#include "reverseproxy/daemon/junctions/sso/forms/fsso_config.h"

#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "webruntime/webcore/stanza.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/wildmat.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

constexpr const char* kPagesStanza = "forms-sso-login-pages";
constexpr const char* kPageEntry = "login-page-stanza";

// Appends the message's text (formatted with the texts given) and "\n" to the error text, and
// logs it.
void report(std::string* errors, uint32_t code, const char* a = nullptr, const char* b = nullptr,
            const char* c = nullptr) {
    char* text = webmsg_oslocale_sprintf(nullptr, code, a != nullptr ? a : "",
                                         b != nullptr ? b : "", c != nullptr ? c : "");
    if (errors != nullptr) {
        if (text != nullptr) {
            *errors += text;
        } else {
            char fallback[32];
            snprintf(fallback, sizeof fallback, "0x%08x", code);
            *errors += fallback;
        }
        *errors += "\n";
    }
    free(text);
    const char* types = c != nullptr ? "%s%s%s" : b != nullptr ? "%s%s" : a != nullptr ? "%s" : "";
    JCT_LOG(VRW_SVC_ERROR, code, types, a, b, c);
}

// The reader's error text, or null when the last step had none.
const char* reader_error(const stzFile* f) { return f != nullptr ? f->error : nullptr; }

// A missing required key: NTXWA2008E when the reader failed, else NTXWA1951E.
void missing_key(std::string* errors, const stzFile* f, const char* stanza, const char* key,
                 uint32_t* status) {
    if (reader_error(f) != nullptr) {
        report(errors, FSSO_S_STANZA_READ, stanza, reader_error(f));
    } else {
        report(errors, FSSO_S_ITEM_MISSING, stanza, key);
    }
    *status = FSSO_S_CONFIG_ERROR;
}

// The value of the stanza's key, or false when it is absent.
bool read_key(stzFile* f, const char* key, std::string* value) {
    if (stzMoveEntryInStanza(f, key) == 0 || f->entryName == nullptr) {
        return false;
    }
    *value = f->value != nullptr ? f->value : "";
    return true;
}

}  // namespace

void FssoAuthnArg::readFssoArg(const char* fieldName, const char* value, std::string* errors,
                               uint32_t* status) {
    *status = 0;
    const std::string v = value != nullptr ? value : "";
    const size_t colon = v.find(':');
    if (colon == std::string::npos) {
        report(errors, FSSO_S_NEEDS_COLON, v.c_str());
        *status = FSSO_S_CONFIG_ERROR;
        return;
    }
    const std::string kind = v.substr(0, colon);
    const std::string detail = v.substr(colon + 1);
    if (strcasecmp(kind.c_str(), "vyq") == 0) {
        m_kind = VYQ;
        if (strcasecmp(detail.c_str(), "username") == 0) {
            m_vyqItem = 0;
        } else if (strcasecmp(detail.c_str(), "password") == 0) {
            m_vyqItem = 1;
        } else {
            report(errors, FSSO_S_BAD_VYQ_ARG, v.c_str());
            *status = FSSO_S_CONFIG_ERROR;
            return;
        }
    } else if (strcasecmp(kind.c_str(), "cred") == 0) {
        m_kind = CRED;
        m_attrName = detail;
    } else if (strcasecmp(kind.c_str(), "string") == 0) {
        m_kind = STRING;
        m_literal = detail;
    } else {
        report(errors, FSSO_S_BAD_ARG, v.c_str());
        *status = FSSO_S_CONFIG_ERROR;
        return;
    }
    m_fieldName = fieldName != nullptr ? fieldName : "";
}

bool FssoLoginPage::matchesRequest(const char* url) const {
    return url != nullptr && wildmat(url, m_pagePattern.c_str()) != 0;
}

bool FssoLoginPage::matchesAction(const char* action) const {
    return action != nullptr && wildmat(action, m_actionPattern.c_str()) != 0;
}

const FssoLoginPage* FssoConfig::getLoginPage(const char* url) const {
    for (const auto& page : m_pages) {
        if (page->matchesRequest(url)) {
            return page.get();
        }
    }
    return nullptr;
}

void FssoConfig::readConfigFile(const char* fileName, bool caseSensitive, std::string* errors,
                                uint32_t* status) {
    *status = 0;
    if (fileName == nullptr) {
        report(errors, FSSO_S_BAD_FILE_NAME);
        *status = FSSO_S_BAD_FILE_NAME;
        return;
    }
    int error = 0;
    stzFile* f = stzFileOpen(fileName, STZ_READ | STZ_NOLOCK, &error);
    if (f == nullptr) {
        report(errors, FSSO_S_FILE_READ, fileName, stzGetErrorDescription(error));
        *status = FSSO_S_CONFIG_ERROR;
        return;
    }
    std::vector<std::string> names;
    if (stzMoveStanza(f, kPagesStanza) == 0) {
        if (reader_error(f) != nullptr) {
            report(errors, FSSO_S_STANZA_READ, kPagesStanza, reader_error(f));
        } else {
            report(errors, FSSO_S_STANZA_MISSING, kPagesStanza);
        }
        *status = FSSO_S_CONFIG_ERROR;
        stzFileClose(f);
        return;
    }
    for (int more = stzMoveFirstEntry(f); more != 0 && f->entryName != nullptr;
         more = stzMoveNextEntry(f)) {
        if (strcmp(f->entryName, kPageEntry) != 0) {
            report(errors, FSSO_S_UNKNOWN_ITEM, kPagesStanza, f->entryName);
            *status = FSSO_S_CONFIG_ERROR;
            stzFileClose(f);
            return;
        }
        names.emplace_back(f->value != nullptr ? f->value : "");
    }
    if (reader_error(f) != nullptr) {
        report(errors, FSSO_S_STANZA_READ, kPagesStanza, reader_error(f));
        *status = FSSO_S_CONFIG_ERROR;
        stzFileClose(f);
        return;
    }
    for (const std::string& name : names) {
        m_pages.push_back(std::make_unique<FssoLoginPage>());
        readLoginPageStz(m_pages.back().get(), f, name.c_str(), caseSensitive, errors, status);
        if (*status != 0) {
            break;
        }
    }
    stzFileClose(f);
}

void FssoConfig::readLoginPageStz(FssoLoginPage* page, stzFile* f, const char* stanza,
                                  bool caseSensitive, std::string* errors, uint32_t* status) {
    *status = 0;
    if (stzMoveStanza(f, stanza) == 0) {
        // An absent login-page stanza reads as one without its first key.
        missing_key(errors, f, stanza, "login-page", status);
        return;
    }
    std::string value;
    if (!read_key(f, "login-page", &value)) {
        missing_key(errors, f, stanza, "login-page", status);
        return;
    }
    if (value.empty() || value[0] != '/') {
        report(errors, FSSO_S_NOT_RELATIVE);
        *status = FSSO_S_CONFIG_ERROR;
        return;
    }
    if (!caseSensitive) {
        char* lower = vrw_utf8_strtolower(value.c_str());
        if (lower == nullptr) {
            report(errors, FSSO_S_NOT_RELATIVE);
            *status = FSSO_S_CONFIG_ERROR;
            return;
        }
        value = lower;
        free(lower);
    }
    page->m_pagePattern = value;
    if (!read_key(f, "login-form-action", &page->m_actionPattern)) {
        missing_key(errors, f, stanza, "login-form-action", status);
        return;
    }
    if (!read_key(f, "vyq-resource", &page->m_vyqResource)) {
        missing_key(errors, f, stanza, "vyq-resource", status);
        return;
    }
    const char* charsetKey = "add-charset-utf8-to-encoding";
    if (!read_key(f, charsetKey, &value)) {
        if (reader_error(f) != nullptr) {
            report(errors, FSSO_S_STANZA_READ, stanza, reader_error(f));
            *status = FSSO_S_CONFIG_ERROR;
            return;
        }
        page->m_addCharset = true;
    } else if (strcasecmp(value.c_str(), "yes") == 0 || strcasecmp(value.c_str(), "true") == 0 ||
               value == "1") {
        page->m_addCharset = true;
    } else if (strcasecmp(value.c_str(), "no") == 0 || strcasecmp(value.c_str(), "false") == 0 ||
               value == "0") {
        page->m_addCharset = false;
    } else {
        const std::string text = std::string("[") + stanza + "] " + charsetKey + " = " + value;
        report(errors, FSSO_S_BAD_VALUE, text.c_str());
        *status = FSSO_S_CONFIG_ERROR;
        return;
    }
    std::string argStanza;
    if (!read_key(f, "argument-stanza", &argStanza)) {
        missing_key(errors, f, stanza, "argument-stanza", status);
        return;
    }
    if (stzMoveStanza(f, argStanza.c_str()) == 0) {
        if (reader_error(f) != nullptr) {
            report(errors, FSSO_S_STANZA_READ, argStanza.c_str(), reader_error(f));
        } else {
            report(errors, FSSO_S_STANZA_MISSING, argStanza.c_str());
        }
        *status = FSSO_S_CONFIG_ERROR;
        return;
    }
    for (int more = stzMoveFirstEntry(f); more != 0 && f->entryName != nullptr;
         more = stzMoveNextEntry(f)) {
        page->m_args.push_back(std::make_unique<FssoAuthnArg>());
        page->m_args.back()->readFssoArg(f->entryName, f->value != nullptr ? f->value : "",
                                         errors, status);
        if (*status != 0) {
            return;
        }
    }
    if (reader_error(f) != nullptr) {
        report(errors, FSSO_S_STANZA_READ, argStanza.c_str(), reader_error(f));
        *status = FSSO_S_CONFIG_ERROR;
    }
}
