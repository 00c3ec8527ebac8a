/*
 * Answers a request with the text of one catalogue message as an HTML page. sendMsg, which needs a
 * successful initialize, extends the client's language and character set lists with fallbacks and
 * tries the pairs in order until one yields a text. That text becomes an uncacheable 200 response;
 * if no pair has one, the fault is logged and the response is left alone.
 */
#include "webplugin/proxy/i18n/i18n_msg.h"

#include <cstdio>
#include <cstring>

#include "webplugin/core/buffers/string_iter.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {
constexpr uint32_t kNoAcceptLanguage = 0x35F0230E;
}

GTWProxyi18nMsg::~GTWProxyi18nMsg() {
    m_chooser.shutdown();
}

int GTWProxyi18nMsg::initialize(GTWConfigMgr& configMgr, const GTWStringRef& vhostName) {
    return static_cast<int>(GTWProxyi18nResponse::initialize(configMgr, vhostName));
}

int GTWProxyi18nMsg::sendMsg(GTWProxyTransaction* transaction, int messageId) {
    GTW_ASSERT(transaction != nullptr && "transaction");
    // An empty default language is taken as the sign that initialize has not run.
    if (m_defaultLanguage.getLen() == 0)
        return static_cast<int>(GTW_S_NOT_INITIALIZED);
    if (messageId == 0)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    GTWAllocator* allocator = transaction->allocator();
    GTWString languages(allocator);
    uint32_t st = languageList(transaction, languages);
    if (st != 0 && st != GTW_S_NOT_AVAILABLE)
        return static_cast<int>(st);
    // "C" goes last, so it is tried only after the client's own languages: "fr,en" becomes
    // "fr,en,C", and an empty list becomes "C".
    if (!languages.append(languages.getLen() == 0 ? "C" : ",C"))
        return static_cast<int>(GTW_S_NO_MEMORY);
    GTWString charsets(allocator);
    if ((st = charsetList(transaction, charsets, nullptr)) != 0)
        return static_cast<int>(st);
    if (!charsets.append(charsets.getLen() == 0 ? "utf-8" : ",utf-8"))
        return static_cast<int>(GTW_S_NO_MEMORY);

    GTWProxyi18nMsgTxt message;
    GTWStringIterT<char> languageItems(languages, ',', true);
    GTWStringRefT<char> language(allocator, nullptr, nullptr);
    while (message.text == nullptr && languageItems.next(language)) {
        GTWString languageName(language.getData(), language.getLen(), allocator);
        // The character sets restart for each language, so language outranks character set: "fr,C"
        // with "iso-8859-1,utf-8" tries both sets for fr before the first one for C.
        const char* cs = charsets.getData();
        const char* end = cs + charsets.getLen();
        const char* item = nullptr;
        int32_t length = 0;
        while (message.text == nullptr && gtw_i18n_next_item(cs, end, &item, &length)) {
            GTWString charset(item, length, allocator);
            // The lookup's outcome is read from message.text alone; a text that is set ends both
            // loops.
            getLocaleCatMsg(static_cast<unsigned int>(messageId), languageName.getData(),
                            charset.getData(), &message);
        }
    }
    if (message.text == nullptr) {
        char id[256];
        // The id is logged in decimal and hexadecimal, for example 26 as "26 (0x1a)".
        std::snprintf(id, sizeof id, "%d (0x%x)", messageId, static_cast<unsigned int>(messageId));
        logRequestFault(kNoAcceptLanguage, id, languages.getData());
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    }
    GTWProxyResponse& response = transaction->response();
    // The chain stops at the first setter that fails and st keeps its status, so the answer code
    // is set only when all four succeed.
    if ((st = response.setCode(200)) == 0 &&
        (st = response.setContentType(GTWStringRef("text/html"))) == 0 &&
        (st = response.setNoCacheing()) == 0 &&
        (st = response.setBody(GTWBuffer(message.text, -1))) == 0)
        transaction->setAnswerCode(gtw_send_rsp_to_client);
    return static_cast<int>(st);
}
