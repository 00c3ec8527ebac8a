/*
 * Loads the language and charset variants of one macro file and answers requests with the variant
 * that fits, its macros replaced by values. Initialisation scans the HTML directory as
 * language/charset/file into a table of tables, which the request methods then only read. Both
 * public send methods go through sendChosen, which picks a variant with findMacroFile and passes
 * it to the longer sendFile, where the response body is put together piece by piece. A request
 * that no variant fits is answered with 406 rather than reported as an error.
 */
#include "webplugin/proxy/i18n/i18n_macro_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "serviceability/nqs/nqs.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/buffers/string_iter.h"
#include "webplugin/core/encoders/base64.h"
#include "webplugin/core/encoders/uri_encode.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/html/html.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/gtw_printf.h"
#include "webplugin/core/system/install_dirs.h"
#include "serviceability/base/svc_handles.h"
#include "webplugin/core/system/sys_error.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr uint32_t kBadMacroFileName = 0x35F02547;
constexpr uint32_t kInitFailed = 0x35F0201E;
constexpr uint32_t kNoAcceptLanguage = 0x35F0230E;
constexpr uint32_t kNoHTMLFile = 0x35F02318;
constexpr uint32_t kNoDefaultHTMLFile = 0x35F02478;
constexpr uint32_t kServerErrorText = 0x35F02117;
constexpr uint32_t kFileOpenLog = 0x35F02005;

// The built-in text may be null, and the log call formats it as a string, so an empty one takes
// its place.
void logNoMemory() {
    const char* text = gtwmsg_builtin_text(GTW_S_NO_MEMORY);
    GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, kInitFailed, text != nullptr ? text : "",
                GTW_S_NO_MEMORY);
}

bool startsWithScheme(const GTWString& value, size_t* schemeLength) {
    static const char* const kSchemes[] = {"http://", "https://"};
    for (const char* scheme : kSchemes) {
        size_t n = std::strlen(scheme);
        if (static_cast<size_t>(value.getLen()) >= n && strncasecmp(value.getData(), scheme, n) == 0) {
            *schemeLength = n;
            return true;
        }
    }
    return false;
}

// Plain ASCII ranges keep the result independent of the locale. The colon is optional because a
// URL may carry a port while a bare host name must end before it.
bool hostCharacter(unsigned char c, bool colon) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || (colon && c == ':');
}

// The URL class: scheme and host kept, the rest in the macro form of URI encoding.
bool encodeURLValue(const GTWString& value, GTWString& out) {
    size_t keep = 0;
    if (startsWithScheme(value, &keep)) {
        while (keep < static_cast<size_t>(value.getLen()) &&
               hostCharacter(static_cast<unsigned char>(value.getData()[keep]), true))
            ++keep;
    }
    if (keep > 0 && !out.append(value.getData(), static_cast<int32_t>(keep)))
        return false;
    return gtw_uri_encode_macro(&out, value.getData() + keep,
                                value.getLen() - static_cast<int32_t>(keep));
}

// The class decides how sendFile writes a macro value: Plain is HTML-escaped, URL goes through
// encodeURLValue, Host is cut at the first character that cannot be in a host name, and Raw is
// written unchanged.
enum class ValueClass { UTF8Text, Plain, URL, Host, Raw };

}  // namespace

GTWProxyi18nMacroFile::~GTWProxyi18nMacroFile() {
    shutdown();
}

// m_defaultLanguageTable points into m_languageTables and owns nothing, so it has to be cleared
// along with it or it would dangle.
void GTWProxyi18nMacroFile::deleteTables() {
    delete m_languageTables;
    m_languageTables = nullptr;
    m_defaultLanguageTable = nullptr;
}

// A non-null m_languageTables marks the object as set up, which lets the error paths, the owner
// and the destructor all call this without doing the work twice.
int GTWProxyi18nMacroFile::shutdown() {
    if (m_languageTables != nullptr) {
        deleteTables();
        m_chooser.shutdown();
    }
    return 0;
}

// On success the default language is known to have a utf-8 page; findMacroFile relies on that for
// its last resort. The mask goes unchanged to every page that is loaded, and quiet silences just
// the message about a missing default page.
int GTWProxyi18nMacroFile::initialize(GTWConfigMgr& configMgr, const GTWStringRef& vhostName,
                                      const char* fileName, int mask, bool quiet) {
    GTW_ASSERT(fileName != nullptr);
    // The name is joined to each charset directory, so ".." is refused to keep it from climbing
    // out. The test is for the two dots anywhere, so a name such as "a..html" is refused as well.
    if (nqs_strstr(gtwsvc_get_local_code_page(), fileName, "..") != nullptr) {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kBadMacroFileName, fileName);
        return static_cast<int>(GTW_S_SYS_INVALID);
    }
    uint32_t st = GTWProxyi18nResponse::initialize(configMgr, vhostName);
    if (st != 0)
        return static_cast<int>(st);
    m_fileName.assign(fileName);
    m_languageTables = new (std::nothrow) LanguageTable;
    if (m_languageTables == nullptr || m_languageTables->initialize(30, true) != 0) {
        deleteTables();
        logNoMemory();
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    const char* root = gtw_get_path(GTW_HTML_DIR);
    gtw_dir_listing* listing = nullptr;
    // A missing root path takes the same way out as a directory that cannot be opened.
    uint32_t opened = root != nullptr ? gtw_opendir(root, &listing) : GTW_S_FILE_OPEN;
    if (opened != 0) {
        // errno is saved first, because the calls made for the log message may change it.
        int err = errno;
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, kFileOpenLog, root != nullptr ? root : "",
                    gtw_sys_error_lcp_string(err), err);
        shutdown();
        return static_cast<int>(opened);
    }
    bool noMemory = false;
    for (const char* language = gtw_readdir(listing); language != nullptr && !noMemory;
         language = gtw_readdir(listing)) {
        auto* charsets = new (std::nothrow) CharsetTable;
        auto* key = new GTWString(language);
        if (charsets == nullptr || key == nullptr || charsets->initialize(30, true) != 0) {
            delete charsets;
            delete key;
            noMemory = true;
            break;
        }
        // The table takes the key and the charset table only when the insert succeeds. From then
        // on neither is deleted here, which is why a language directory that cannot be opened is
        // simply passed over.
        if (m_languageTables->insert(key, charsets) != 0) {
            delete charsets;
            delete key;
            continue;
        }
        // No separator is added, so the root path has to end with one: "/x/html/" and "en" lead to
        // "/x/html/en/utf-8/errorpage.html".
        std::string languageDir = std::string(root) + language;
        gtw_dir_listing* inner = nullptr;
        if (gtw_opendir(languageDir.c_str(), &inner) != 0)
            continue;
        for (const char* charset = gtw_readdir(inner); charset != nullptr;
             charset = gtw_readdir(inner)) {
            std::string path = languageDir + "/" + charset + "/" + fileName;
            if (!gtw_file_exists(path.c_str()))
                continue;
            auto* page = new GTWMacroFile;
            if (page == nullptr) {
                noMemory = true;
                break;
            }
            // A page that cannot be loaded is dropped and the scan goes on; the other variants
            // stay usable, and the check at the end of the method decides whether enough is left.
            if (page->initialize(path.c_str(), mask) != 0) {
                delete page;
                continue;
            }
            auto* charsetKey = new GTWLCPCaseString(charset);
            if (charsetKey == nullptr || charsets->insert(charsetKey, page) != 0) {
                delete charsetKey;
                delete page;
            }
        }
        gtw_closedir(inner);
    }
    gtw_closedir(listing);
    // Memory failures are dealt with down here, after the loops, so that both directory listings
    // are closed on every way out of them.
    if (noMemory) {
        logNoMemory();
        shutdown();
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    if (m_languageTables->entries() == 0) {
        int err = errno;
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, kFileOpenLog, fileName,
                    gtw_sys_error_lcp_string(err), err);
        shutdown();
        return static_cast<int>(GTW_S_FILE_OPEN);
    }
    m_defaultLanguageTable = m_languageTables->findValue(m_defaultLanguage);
    // Without a directory for the default language the first table entry takes its place. The name
    // is changed together with the pointer, because message texts are later looked up by
    // m_defaultLanguage and have to match the page.
    if (m_defaultLanguageTable == nullptr) {
        auto first = m_languageTables->begin();
        m_defaultLanguageTable = first.value();
        m_defaultLanguage.assign(*first.key());
    }
    if (m_defaultLanguageTable->findValue(GTWLCPCaseString("utf-8")) != nullptr)
        return 0;
    if (!quiet)
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kNoDefaultHTMLFile, fileName,
                    m_defaultLanguage.getData(), "utf-8");
    shutdown();
    return static_cast<int>(GTW_S_FILE_OPEN);
}

// The language is settled first and the charset is then sought within it alone: a language that
// lacks the wanted charsets is not given up for the next one. The charset result is optional, the
// other output pointers are not. GTW_S_NOT_AVAILABLE means that no variant fits; other non-zero
// results are real failures.
int GTWProxyi18nMacroFile::findMacroFile(GTWProxyTransaction* transaction, int messageId,
                                         GTWString* languagePtr, GTWString* charsetPtr,
                                         GTWMacroFile** macroFilePtr,
                                         GTWProxyi18nMsgTxt* message) {
    GTW_ASSERT(transaction != nullptr && languagePtr != nullptr && macroFilePtr != nullptr &&
               message != nullptr);
    if (m_languageTables == nullptr)
        return static_cast<int>(GTW_S_NOT_INITIALIZED);
    GTWAllocator* allocator = transaction->allocator();
    GTWString languages(allocator);
    languageList(transaction, languages);
    gtw_i18n_trace(transaction, 6, "searching for the macro file based on the following languages: %s",
          languages.getData() != nullptr ? languages.getData() : "");
    // "C" goes behind the request's own languages as the last resort: "fr,en" becomes "fr,en,C",
    // and an empty list becomes "C".
    if (!languages.append(languages.getLen() == 0 ? "C" : ",C"))
        return static_cast<int>(GTW_S_NO_MEMORY);
    *macroFilePtr = nullptr;

    CharsetTable* chosen = nullptr;
    int taken = 0;
    {
        GTWStringIterT<char> items(languages, ',', true);
        GTWStringRefT<char> item(allocator, nullptr, nullptr);
        while (chosen == nullptr && items.next(item)) {
            ++taken;
            GTWString name(item.getData(), item.getLen(), allocator);
            // "*" stands for the default language but is handed back as "*", so whoever needs a
            // real language name has to replace it with m_defaultLanguage, as the message look-ups
            // here and in sendChosen do.
            chosen = std::strcmp(name.getData(), "*") == 0 ? m_defaultLanguageTable
                                                           : m_languageTables->findValue(name);
            if (chosen != nullptr)
                languagePtr->assign(name);
        }
        // Reaching the last item means that just the added "C" matched, or nothing did. With
        // "fr,en,C", a match on "en" stops at 2 of 3 and logs nothing. With a single installed
        // language there was no choice to make, so that case is not logged.
        if (m_languageTables->entries() != 1 && taken == items.count())
            logRequestFault(kNoAcceptLanguage, m_fileName.getData(), languages.getData());
    }

    GTWString charsets(allocator);
    // The charset list is held twice: in UTF-8 for the name given back to the caller, and in the
    // local code page for the look-up, whose keys come from directory names.
    GTWLCPString lcpCharsets(allocator);
    charsetList(transaction, charsets, &lcpCharsets);
    gtw_i18n_trace(transaction, 6, "searching for the macro file based on the following charsets: %s",
          charsets.getData() != nullptr ? charsets.getData() : "");
    // The utf-8 fallback must be added to both lists. They are walked in step below, so they need
    // the same items in the same order.
    bool grown = charsets.append(charsets.getLen() == 0 ? "utf-8" : ",utf-8");
    if (grown && lcpCharsets.getLen() > 0)
        grown = lcpCharsets.append(",");
    if (grown)
        grown = GTWUTF8ToCPConverter(gtwsvc_get_local_code_page()).append(lcpCharsets, "utf-8") == 0;
    if (!grown)
        return static_cast<int>(GTW_S_NO_MEMORY);

    if (chosen != nullptr) {
        GTWStringIterT<char> utf8Items(charsets, ',', true);
        GTWStringRefT<char> utf8Item(allocator, nullptr, nullptr);
        const char* lcp = lcpCharsets.getData();
        const char* end = lcp + lcpCharsets.getLen();
        const char* item = nullptr;
        int32_t length = 0;
        // Both lists move on by one item per round; the key comes from the local form and the
        // returned charset from its UTF-8 partner at the same position.
        while (gtw_i18n_next_item(lcp, end, &item, &length) && utf8Items.next(utf8Item)) {
            GTWLCPCaseString key(item, length, allocator);
            GTWMacroFile* page = chosen->findValue(key);
            if (page != nullptr) {
                *macroFilePtr = page;
                if (charsetPtr != nullptr)
                    charsetPtr->assign(utf8Item.getData(), utf8Item.getLen());
                break;
            }
        }
    }
    if (*macroFilePtr != nullptr) {
        // A message id of -1 asks for no text and leaves the caller's message as it is.
        if (messageId != -1) {
            const char* language = std::strcmp(languagePtr->getData(), "*") == 0
                                       ? m_defaultLanguage.getData()
                                       : languagePtr->getData();
            getLocaleCatMsg(static_cast<unsigned int>(messageId), language,
                            charsetPtr != nullptr ? charsetPtr->getData() : "utf-8", message);
        }
        return 0;
    }
    logRequestFault(kNoHTMLFile, m_fileName.getData(), languages.getData(), charsets.getData());
    return static_cast<int>(GTW_S_NOT_AVAILABLE);
}

// Shared by both public send methods. With serverError the page's error text is not the plain
// message but a frame that holds the host, the URI, the message and its code.
int GTWProxyi18nMacroFile::sendChosen(GTWProxyTransaction* transaction,
                                      GTWMacro::Elements* values, bool serverError) {
    GTW_ASSERT(transaction != nullptr);
    GTWAllocator* allocator = transaction->allocator();
    GTWString language(allocator);
    GTWString charset(allocator);
    GTWMacroFile* page = nullptr;
    GTWProxyi18nMsgTxt message;
    // Without values the code is 0. An errorCode of 0xFFFFFFFF turns into -1 in the cast below, so
    // findMacroFile looks up no message.
    uint32_t code = values != nullptr ? values->errorCode : 0;
    int st = findMacroFile(transaction, static_cast<int>(code), &language, &charset, &page,
                           &message);
    // That no variant fits is the client's concern, so the answer is set to 406 with the default
    // response and the caller sees success. Other failures go up unchanged.
    if (st == static_cast<int>(GTW_S_NOT_AVAILABLE)) {
        transaction->response().setCode(406);
        transaction->setAnswerCode(gtw_send_default_rsp_to_client);
        return 0;
    }
    if (st != 0)
        return st;
    if (!serverError)
        return sendFile(transaction, page, charset.getData(), values, message.text);

    GTWProxyi18nMsgTxt frame;
    const char* chosenLanguage = std::strcmp(language.getData(), "*") == 0
                                     ? m_defaultLanguage.getData()
                                     : language.getData();
    // The frame is fetched in the charset of the process, as it is formatted first and converted
    // to the charset of the page afterwards.
    getLocaleCatMsg(kServerErrorText, chosenLanguage, nqs_get_cs_name(nullptr), &frame);
    if (frame.text == nullptr) {
        transaction->response().setCode(406);
        logRequestFault(kNoAcceptLanguage, m_fileName.getData(), language.getData());
        transaction->setAnswerCode(gtw_send_default_rsp_to_client);
        return 0;
    }
    GTWStringRef uri;
    // A URI or host given by the caller wins over the one of the live request; if neither is
    // there, the text is empty.
    if (values != nullptr && values->utf8Url.getLen() > 0)
        uri = GTWStringRef(values->utf8Url);
    else if (transaction->request().getURI(&uri) != 0)
        uri = GTWStringRef("", 0);
    GTWStringRef host;
    GTWProxyServer* server = transaction->request().getServer();
    if (values != nullptr && values->virtualHostId.getLen() > 0)
        host = GTWStringRef(values->virtualHostId);
    else if (server == nullptr || server->getVHostID(&host) != 0)
        host = GTWStringRef("", 0);
    // The references carry a length, so they are copied into strings that end in a null character,
    // which the formatting below needs.
    std::string hostText(host.getData() != nullptr ? host.getData() : "",
                         static_cast<size_t>(host.getLen()));
    std::string uriText(uri.getData() != nullptr ? uri.getData() : "",
                        static_cast<size_t>(uri.getLen()));
    // The catalogue's text carries its identifier; only the text after it is the frame.
    const char* format = frame.text;
    // An identifier of 10 characters puts a blank at index 10; with the two characters behind it
    // that makes 13 to skip. A text without that shape is used from its start.
    if (std::strlen(format) > 13 && format[10] == ' ')
        format += 13;
    char formatted[4096];
    gtw_snprintf_utf8(formatted, sizeof formatted, format, hostText.c_str(), uriText.c_str(),
                      message.text, code);
    nqs_cs_t cs = nqs_cs_new(charset.getData());
    if (cs == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    GTWString converted(allocator);
    const char* errorText = formatted;
    const char* process = nqs_get_cs_name(nullptr);
    const char* target = nqs_get_cs_name(cs);
    // The text is converted when the two charsets differ or either name is unknown. If the
    // conversion fails, the unconverted text is sent. Both buffers live to the end of the method,
    // because errorText points into one of them during sendFile.
    if (process == nullptr || target == nullptr || std::strcmp(process, target) != 0) {
        if (GTWUTF8ToCPConverter(cs).convert(converted, formatted) == 0)
            errorText = converted.getData();
    }
    st = sendFile(transaction, page, charset.getData(), values, errorText);
    nqs_cs_free(cs);
    return st;
}

int GTWProxyi18nMacroFile::sendFile(GTWProxyTransaction* transaction, GTWMacro::Elements* values) {
    return sendChosen(transaction, values, false);
}

int GTWProxyi18nMacroFile::sendFileWithServerError(GTWProxyTransaction* transaction,
                                                   GTWMacro::Elements* values) {
    return sendChosen(transaction, values, true);
}

// Writes the page in file order, literals as they are and macros by value. The errorText must
// already be in the page's charset and may be null, which leaves the macro empty. The answer code
// is set at the very end, so a failed page is not marked for sending by this method.
int GTWProxyi18nMacroFile::sendFile(GTWProxyTransaction* transaction, GTWMacroFile* macroFile,
                                    const char* charset, GTWMacro::Elements* values,
                                    const char* errorText) {
    GTW_ASSERT(transaction != nullptr && macroFile != nullptr);
    GTWProxyRequest& request = transaction->request();
    GTWProxyResponse& response = transaction->response();
    GTWProxyServer* server = request.getServer();
    if (m_languageTables == nullptr)
        return static_cast<int>(GTW_S_NOT_INITIALIZED);
    // The page goes out with status 200 even when it describes an error; the error code shows up
    // in the page through its macro.
    uint32_t st = response.setCode(200);
    if (st == 0)
        st = response.setContentType(GTWStringRef("text/html"));
    if (st == 0)
        st = response.setNoCacheing();
    if (st != 0)
        return static_cast<int>(st);
    gtw_i18n_trace(transaction, 8, "%s", "Constructing the macro file response:");

    GTWAllocator* allocator = transaction->allocator();
    GTWProxyMacroValues shared(transaction, values);
    nqs_cs_t cs = nullptr;
    bool csOpened = false;
    bool pageIsUTF8 = false;
    bool appended = false;
    // Every failure inside the loop has to leave through here: it frees the charset handle and
    // takes back the pieces already added, so that no half page stays in the response.
    auto fail = [&](uint32_t status) {
        if (cs != nullptr)
            nqs_cs_free(cs);
        if (appended)
            response.clearExistingBody();
        return static_cast<int>(status);
    };

    GTWMacroIterator pieces(*macroFile);
    GTWMacro::gtw_macro_e kind;
    GTWBuffer text;
    while (pieces.next(&kind, &text)) {
        if (kind == GTWMacro::GTW_MACRO_LITERAL) {
            if (text.getLen() == 0)
                continue;
            if ((st = response.setBody(text)) != 0)
                return fail(st);
            appended = true;
            continue;
        }
        // Each macro goes through three steps: fetch the value and its class, convert it to the
        // page's charset if it is UTF-8, then escape or encode it by class. Cases that leave st
        // alone rely on it being 0 here, which holds because a non-zero one has already returned.
        GTWString value(allocator);
        ValueClass cls = ValueClass::Plain;
        bool utf8 = false;
        switch (kind) {
            case GTWMacro::GTW_MACRO_USERNAME:
                st = shared.userName(value, &utf8);
                cls = ValueClass::Plain;
                break;
            case GTWMacro::GTW_MACRO_ERROR_CODE:
                st = shared.errorCode(value);
                break;
            case GTWMacro::GTW_MACRO_ERROR_TEXT:
                // utf8 stays false because the text comes in the page's charset; converting it
                // again would garble it.
                st = errorText != nullptr && !value.append(errorText) ? GTW_S_NO_MEMORY : 0;
                break;
            case GTWMacro::GTW_MACRO_URL:
                st = shared.url(value, &utf8);
                cls = ValueClass::URL;
                break;
            case GTWMacro::GTW_MACRO_HOSTNAME:
                st = shared.hostName(value);
                cls = ValueClass::Host;
                break;
            case GTWMacro::GTW_MACRO_HTTP_BASE:
            case GTWMacro::GTW_MACRO_HTTPS_BASE: {
                bool https = kind == GTWMacro::GTW_MACRO_HTTPS_BASE;
                cls = ValueClass::URL;
                // Only the macro that matches the request's own scheme gets a value: on an https
                // request the HTTP base stays empty, and the other way round.
                if (shared.secure() != https)
                    break;
                // A port of -1 means that the caller gave none; the server's port is tried next
                // and then the default of the scheme. The port is written only when it differs
                // from that default, so https on 443 gives no suffix and 444 gives ":444".
                int port = values != nullptr ? values->port : -1;
                if (port == -1 && (server == nullptr || server->getPort(&port) != 0))
                    port = https ? 443 : 80;
                GTWStringRefT<char> portText(allocator, nullptr, nullptr);
                if (values != nullptr && values->portString.getLen() > 0)
                    portText.set(values->portString.getData(), values->portString.getLen());
                else if (server == nullptr || server->getPortString(&portText) != 0)
                    portText.set("", 0);
                st = value.append(https ? "https://" : "http://") ? 0 : GTW_S_NO_MEMORY;
                if (st == 0)
                    st = shared.hostName(value);
                if (st == 0 && port != (https ? 443 : 80) &&
                    (!value.append(':') || !value.append(portText.getData(), portText.getLen())))
                    st = GTW_S_NO_MEMORY;
                break;
            }
            case GTWMacro::GTW_MACRO_REFERER:
                st = shared.referer(value, &utf8);
                cls = ValueClass::URL;
                break;
            case GTWMacro::GTW_MACRO_BACK_URL:
                st = shared.backURL(value);
                cls = ValueClass::URL;
                break;
            case GTWMacro::GTW_MACRO_BACK_NAME:
                st = shared.backName(value);
                break;
            case GTWMacro::GTW_MACRO_CUSTOM:
                utf8 = true;
                if (values != nullptr && !value.append(values->custom))
                    st = GTW_S_NO_MEMORY;
                // With escapeCustom off the caller's text goes into the page as markup, so the
                // caller answers for its content.
                cls = values != nullptr && !values->escapeCustom ? ValueClass::Raw
                                                                 : ValueClass::Plain;
                break;
            case GTWMacro::GTW_MACRO_POST_URL:
                utf8 = true;
                if (values != nullptr && !value.append(values->postUrl))
                    st = GTW_S_NO_MEMORY;
                cls = ValueClass::URL;
                break;
            case GTWMacro::GTW_MACRO_COOKIES:
                // Only what the caller chose to show: the live Cookie header holds the
                // session cookie, which has no place in a page.
                if (values != nullptr && !value.append(values->cookies))
                    st = GTW_S_NO_MEMORY;
                break;
            case GTWMacro::GTW_MACRO_HTTP_BODY: {
                if (values == nullptr || values->suppressBody != 0)
                    break;
                GTWBuffer source = values->body;
                bool encoded = values->bodyIsEncoded != 0;
                // The caller's body comes first. When it is empty, the request's POST data is
                // used, and that is raw, so the encoded flag must be dropped with it.
                if (source.getLen() == 0) {
                    encoded = false;
                    if (request.getPostData(&source) != 0)
                        source = GTWBuffer();
                }
                if (source.getLen() == 0)
                    break;
                // A body that is already encoded is taken over as it stands; encoding it once more
                // would change what the page sends back.
                if (encoded) {
                    st = value.append(reinterpret_cast<const char*>(source.getData()),
                                      source.getLen())
                             ? 0
                             : GTW_S_NO_MEMORY;
                    break;
                }
                // Raw data may hold any bytes, so it is turned into base64 and then into a form
                // argument, since base64 uses characters with a meaning in forms: "a" becomes
                // "YQ==", with two equals signs.
                size_t room = gtw_base64_encoded_size(static_cast<size_t>(source.getLen()));
                std::string base64(room, '\0');
                if (!gtw_base64_std_encode(source.getData(), static_cast<size_t>(source.getLen()),
                                           base64.data(), room) ||
                    !gtw_uri_encode_form_arg(&value, base64.c_str(), -1))
                    st = GTW_S_NO_MEMORY;
                break;
            }
            case GTWMacro::GTW_MACRO_OLDSESSION:
                st = shared.oldSession(value);
                break;
            default:
                break;
        }
        if (st != 0)
            return fail(st);
        // The conversion comes before the escaping, so that URL values are percent-encoded from
        // the bytes of the page's charset. The handle is opened at the first UTF-8 value and kept
        // for the rest of the page.
        if (utf8 && value.getLen() > 0) {
            if (!csOpened) {
                csOpened = true;
                cs = nqs_cs_new(charset);
                if (cs == nullptr)
                    return fail(GTW_S_NO_MEMORY);
                const char* name = nqs_get_cs_name(cs);
                pageIsUTF8 = name != nullptr && std::strcmp(name, "UTF8") == 0;
            }
            if (!pageIsUTF8) {
                GTWString converted(allocator);
                // If the conversion fails, the value stays in UTF-8 and is still written.
                if (GTWUTF8ToCPConverter(cs).convert(converted, value) == 0)
                    value.assign(converted);
            }
        }
        if (value.getLen() == 0)
            continue;
        GTWString out(allocator);
        bool ok = true;
        switch (cls) {
            case ValueClass::Host: {
                int32_t n = 0;
                while (n < value.getLen() &&
                       hostCharacter(static_cast<unsigned char>(value.getData()[n]), false))
                    ++n;
                ok = out.append(value.getData(), n);
                break;
            }
            case ValueClass::URL:
                ok = encodeURLValue(value, out);
                break;
            case ValueClass::Raw:
                ok = out.append(value);
                break;
            case ValueClass::UTF8Text:
            case ValueClass::Plain: {
                int escaped = GTWHTML::escape(GTWStringRef(value), &out, true);
                if (escaped != 0)
                    return fail(static_cast<uint32_t>(escaped));
                break;
            }
        }
        if (!ok)
            return fail(GTW_S_NO_MEMORY);
        if (out.getLen() == 0)
            continue;
        // The piece is added behind the earlier ones, so the body grows in the order of the page
        // file; appended tells fail that there is something to take back.
        if ((st = response.setBody(GTWBuffer(out))) != 0)
            return fail(st);
        appended = true;
        gtw_i18n_trace(transaction, 8, "%s", out.getData());
    }
    if (cs != nullptr)
        nqs_cs_free(cs);
    gtw_i18n_trace(transaction, 8, "%s", "\n");
    transaction->setAnswerCode(gtw_send_rsp_to_client);
    return 0;
}
