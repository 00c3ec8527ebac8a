// The form assistant of the form-based login modules: serves a module's login page (a page
// file or a redirect), keeps the user's original request across the login, recognises and
// reads the form's submission (decoded into UTF-8), and after a successful login answers with
// the original request again: a redirect to its URL, or its POST rebuilt in place of the
// submission. The original URL, referer, cookies and body travel in the page's hidden fields
// "gtw_url", "gtw_referer", "gtw_cookies" and "gtw_http_body", and the request's session keeps
// the copy this server sent: posted fields are only acted on when they equal it, so a forged
// login form cannot choose the request made after the login. One assistant per form, owned by
// its module; after initialize it is only read.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/sundry/locale_chooser.h"
#include "webplugin/proxy/i18n/macro_response.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"

class GTWModuleIF;
class GTWProxyTransaction;
class GTWSession;
class GTWSessionRef;

class GTWFormAssistant {
  public:
    GTWFormAssistant();
    // The login page's tables have one owner: an assistant is never copied.
    GTWFormAssistant(const GTWFormAssistant&) = delete;
    GTWFormAssistant& operator=(const GTWFormAssistant&) = delete;
    ~GTWFormAssistant();

    // fieldNames: requiredCount names, then optionalCount names (null: no fields are read).
    int initialize(GTWModuleIF* module, const GTWLCPStringRef& loginPage, const GTWStringRef& postURL,
                   GTWString* fieldNames, unsigned int requiredCount, unsigned int optionalCount);
    int shutdown();
    // 0 for a submission to the post URL (a GET to it is answered with 404), 0x35F02002 when
    // the request is not for this form.
    int verifyRequest(GTWProxyTransaction* transaction);
    // One value per field name, in field order.
    int retrievePostData(GTWProxyTransaction* transaction, GTWString* values);
    int generateFormRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            GTWMacro::Elements* values, bool preserveRequest);
    // 0x35F0205D when there is nothing (or nothing trustworthy) to restore.
    int generatePostResponse(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);

    // True for a path of this server ("/..." but not "//..." or "/\\...") and for an absolute
    // URL whose host is the request's server or Host header (without credentials).
    static bool targetAllowed(GTWProxyTransaction* transaction, const GTWStringRef& url);

    bool pageHasURLField() const { return m_hasURLField; }
    bool pageHasBodyField() const { return m_hasBodyField; }
    bool pageHasPostURLMacro() const { return m_hasPostURLMacro; }

  private:
    // What the page's hidden fields carried, as this server sent them.
    struct KeptState {
        GTWString url;
        GTWString referer;
        GTWString cookies;
        GTWString body;
    };
    class KeptStateCreator : public GTWSessionDataCreator {
      public:
        using GTWSessionDataCreator::GTWSessionDataCreator;
        GTWSessionData* create() const override;
    };

    int keepState(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                  GTWMacro::Elements* values);
    bool keptState(GTWSession* session, KeptState* state);
    void forgetState(GTWSession* session);
    GTWSession* sessionOf(GTWSessionRef* sessionRef, bool create, int* status);
    int requestBody(GTWProxyTransaction* transaction, unsigned int length);

    GTWModuleIF* m_ownerModule = nullptr;
    GTWProxyMacroResponse m_loginPage;
    GTWString m_postURL;
    GTWStringRef m_postURLRef;
    bool m_hasPostURLMacro = false;
    GTWList<GTWString> m_postDataFields;
    GTWList<GTWString> m_optionalPostDataFields;
    GTWCharsetDecoder m_charsetDecoder;
    bool m_hasURLField = false;
    bool m_hasBodyField = false;
    uint32_t m_maxCachedBody = 0;
    int m_stateKey = -1;
    KeptStateCreator* m_stateCreator = nullptr;
};
