// The base of the localised responses (macro pages, macro redirects, message pages): the
// server's default language, the per-virtual-host language chooser, and the look-up of one
// catalogue message in a language and character set with the built-in text as last resort.
// Also the pieces the page and redirect senders share: the request-side values of the macros
// both know, and a rate limit for log lines that ordinary client headers can cause. An object
// is set up once by its owner and then only read, by any number of worker threads.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/sundry/locale_chooser.h"

class GTWConfigMgr;
class GTWProxyTransaction;

class GTWProxyi18nResponse {
  public:
    // One message text: built-in texts belong to the message tables and are never freed.
    class GTWProxyi18nMsgTxt {
      public:
        GTWProxyi18nMsgTxt() = default;
        GTWProxyi18nMsgTxt(const GTWProxyi18nMsgTxt&) = delete;
        GTWProxyi18nMsgTxt& operator=(const GTWProxyi18nMsgTxt&) = delete;
        ~GTWProxyi18nMsgTxt() { release(); }
        void release();

        char* text = nullptr;
        bool builtIn = false;
    };

    GTWProxyi18nResponse() = default;
    // The chooser holds lists of its own: a localised response is never copied.
    GTWProxyi18nResponse(const GTWProxyi18nResponse&) = delete;
    GTWProxyi18nResponse& operator=(const GTWProxyi18nResponse&) = delete;
    virtual ~GTWProxyi18nResponse() = default;

    const GTWString& defaultLanguage() const { return m_defaultLanguage; }

    // Logs a message caused by a request's headers, at most a burst of them per minute and code,
    // so that a client cannot flood the log.
    static void logRequestFault(uint32_t code, const char* first, const char* second,
                                const char* third = nullptr);

  protected:
    // The default language from the page directory of the server's locale, then the chooser.
    uint32_t initialize(GTWConfigMgr& configMgr, const GTWStringRef& vhostName);
    uint32_t getLocaleCatMsg(unsigned int id, const char* language, const char* charset,
                             GTWProxyi18nMsgTxt* message);
    // The chooser's lists for the request's headers.
    uint32_t languageList(GTWProxyTransaction* transaction, GTWString& out);
    uint32_t charsetList(GTWProxyTransaction* transaction, GTWString& out, GTWLCPString* lcpOut);

    GTWString m_defaultLanguage;
    GTWLocaleDecisionMaker m_chooser;
};

// A trace line of the transaction's component at the level, when that level is on.
void gtw_i18n_trace(GTWProxyTransaction* transaction, int level, const char* format,
                    const char* arg);

// The next item of a comma-separated list: leading blanks skipped, no quoting; false at the
// end. p moves past the item's comma.
bool gtw_i18n_next_item(const char*& p, const char* end, const char** item, int32_t* length);

// The values of the macros that pages and redirects share, for one request: a field of the
// values when it is set, else the request's (computed once per call and kept here).
class GTWProxyMacroValues {
  public:
    GTWProxyMacroValues(GTWProxyTransaction* transaction, GTWMacro::Elements* values);
    GTWProxyMacroValues(const GTWProxyMacroValues&) = delete;
    GTWProxyMacroValues& operator=(const GTWProxyMacroValues&) = delete;
    ~GTWProxyMacroValues();

    // Each appends the value to out and returns 0 or a failure; utf8 (when not null) tells
    // whether the value came as UTF-8 text.
    uint32_t userName(GTWString& out, bool* utf8);
    uint32_t errorCode(GTWString& out);
    uint32_t url(GTWString& out, bool* utf8);
    uint32_t hostName(GTWString& out);
    uint32_t referer(GTWString& out, bool* utf8);  // "Unknown" without one
    uint32_t backURL(GTWString& out);              // "/" without a referer
    uint32_t backName(GTWString& out);             // "BACK" or "HOME"
    uint32_t authnLevel(GTWString& out);
    uint32_t oldSession(GTWString& out);  // "1" when the values say so
    bool secure();

  private:
    // The referer of the values, else the request's header; empty when neither.
    GTWStringRef refererText();
    const char* credentialAttribute(const char* name, char** cache, bool* fetched);

    GTWProxyTransaction* m_transaction;
    GTWMacro::Elements* m_values;
    char* m_principal = nullptr;
    bool m_principalFetched = false;
    char* m_authnLevel = nullptr;
    bool m_authnLevelFetched = false;
};
