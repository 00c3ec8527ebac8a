// Choice of the languages and charsets a response may use, from the browser's Accept-Language
// and Accept-Charset headers (each switchable by configuration), per-browser settings chosen by
// user-agent patterns, and the server's local code set; and the decoder of posted data that
// tries those charsets.
#pragma once

#include <cstdint>

#include "serviceability/nqs/nqs.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"

class GTWConfigMgr;
class GTWTrace;

class GTWLocaleDecisionMaker {
  public:
    struct UserAgentPattern {
        GTWString pattern;
        GTWString languages;
        GTWString charsets;
        GTWLCPString lcpCharsets;
    };

    GTWLocaleDecisionMaker();
    virtual ~GTWLocaleDecisionMaker();
    GTWLocaleDecisionMaker(const GTWLocaleDecisionMaker&) = delete;
    GTWLocaleDecisionMaker& operator=(const GTWLocaleDecisionMaker&) = delete;

    // Reads the header switches (the caller's stanza, else "ksweb-plugins") and the "user-agent"
    // stanza; 0x35F0200F when already initialised, 0x35F020DC for a bad user-agent entry.
    uint32_t initialize(GTWConfigMgr* mgr, const char* stanza);
    // Comma-separated language list for the request.
    uint32_t generateLanguageList(const GTWStringRef& acceptLanguage,
                                  const GTWNCPStringRef& userAgent, GTWString& out);
    // Comma-separated charset list, ending with the local code set; optionally the same list in
    // the local code page.
    uint32_t generateCharsetList(const GTWStringRef& acceptCharset,
                                 const GTWNCPStringRef& userAgent, GTWString& out,
                                 GTWLCPString* lcpOut = nullptr);
    uint32_t shutdown();

    bool usesAcceptLanguage() const { return m_useLanguage; }
    bool usesAcceptCharset() const { return m_useCharset; }

  private:
    bool m_initialised = false;
    bool m_useCharset = false;
    bool m_useLanguage = false;
    GTWList<UserAgentPattern> m_patterns;
};

class GTWCharsetDecoder {
  public:
    class Context {
      public:
        Context() = default;
        ~Context();
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;
        nqs_cs_t codeSet() const { return m_cs; }
        void set(nqs_cs_t cs);

      private:
        nqs_cs_t m_cs = nullptr;
    };

    GTWCharsetDecoder();
    static void initializeTrace();
    uint32_t initialize(GTWConfigMgr* mgr, const GTWString& stanza);
    // Decodes raw into UTF-8 with the first listed charset that reproduces the bytes exactly,
    // and remembers it in the context; 0x35F023CE when none does (out empty).
    uint32_t decode(const GTWStringRef& acceptCharset, const GTWNCPStringRef& userAgent,
                    const GTWStringRefT<char>& raw, GTWString& out, Context& context);
    // Decodes with the charset the context holds (none: the data is copied).
    uint32_t decode(Context& context, const GTWStringRefT<char>& raw, GTWString& out);

  private:
    GTWLocaleDecisionMaker m_chooser;
};
