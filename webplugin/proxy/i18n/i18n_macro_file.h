// A localised macro page: one page name (a login form, an error page) whose copies live in
// nls/html/<language>/<character set>/<name> under the plug-in root. initialize reads and parses
// every copy once into a table by language (case-sensitive) and character set (case-insensitive);
// a send chooses the copy that fits the request's Accept-Language and Accept-Charset headers and
// appends it to the response, every macro replaced by its value and escaped for where it lands.
// The object that was initialised owns the tables; after set-up they are only read.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/macro/macro.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/proxy/i18n/i18n_response.h"

class GTWProxyi18nMacroFile : public GTWProxyi18nResponse {
  public:
    using CharsetTable = GTWHashTable<GTWLCPCaseString, GTWMacroFile>;
    using LanguageTable = GTWHashTable<GTWString, CharsetTable>;

    GTWProxyi18nMacroFile() = default;
    ~GTWProxyi18nMacroFile() override;

    // mask: the macros recognised in the pages (0x3FFFF for all); quiet: no message when the
    // default language has no "utf-8" copy.
    int initialize(GTWConfigMgr& configMgr, const GTWStringRef& vhostName, const char* fileName,
                   int mask, bool quiet);
    int shutdown();
    bool isInitialized() const { return m_languageTables != nullptr; }
    const GTWString& fileName() const { return m_fileName; }

    // Sends the copy for the request with the catalogue text of the values' error code; 406
    // and the default response when no copy fits.
    int sendFile(GTWProxyTransaction* transaction, GTWMacro::Elements* values);
    // The same with the server-error text as the error text.
    int sendFileWithServerError(GTWProxyTransaction* transaction, GTWMacro::Elements* values);

  private:
    friend class GTWProxyi18nMacroFileTest;

    int findMacroFile(GTWProxyTransaction* transaction, int messageId, GTWString* languagePtr,
                      GTWString* charsetPtr, GTWMacroFile** macroFilePtr,
                      GTWProxyi18nMsgTxt* message);
    int sendFile(GTWProxyTransaction* transaction, GTWMacroFile* macroFile, const char* charset,
                 GTWMacro::Elements* values, const char* errorText);
    int sendChosen(GTWProxyTransaction* transaction, GTWMacro::Elements* values,
                   bool serverError);
    void deleteTables();

    LanguageTable* m_languageTables = nullptr;
    CharsetTable* m_defaultLanguageTable = nullptr;
    GTWString m_fileName;
};
