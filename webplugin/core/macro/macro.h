// Macro pages: templates of pages and redirect URLs whose upper-case %WORD% macros are replaced
// per request. GTWMacro splits a template once, when it is loaded, into a list of chunks
// (literal text and single macros) that it owns together with the template text; request
// processing then walks the chunks with a GTWMacroIterator and writes literal chunks as they
// are and macro chunks as their values. The values themselves (GTWMacro::Elements) belong to
// the page code.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"

class GTWMacro {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    // The kind of a chunk: 0 is literal text, macro i is the bit 1 << i.
    enum gtw_macro_e : int {
        GTW_MACRO_LITERAL = 0,
        GTW_MACRO_USERNAME = 0x1,
        GTW_MACRO_ERROR_CODE = 0x2,
        GTW_MACRO_ERROR_TEXT = 0x4,
        GTW_MACRO_URL = 0x8,
        GTW_MACRO_HOSTNAME = 0x10,
        GTW_MACRO_HTTP_BASE = 0x20,
        GTW_MACRO_HTTPS_BASE = 0x40,
        GTW_MACRO_REFERER = 0x80,
        GTW_MACRO_BACK_URL = 0x100,
        GTW_MACRO_BACK_NAME = 0x200,
        GTW_MACRO_CUSTOM = 0x400,
        GTW_MACRO_POST_URL = 0x800,
        GTW_MACRO_COOKIES = 0x1000,
        GTW_MACRO_HTTP_BODY = 0x2000,
        GTW_MACRO_METHOD = 0x4000,
        GTW_MACRO_PROTOCOL = 0x8000,
        GTW_MACRO_AUTHNLEVEL = 0x10000,
        GTW_MACRO_OLDSESSION = 0x20000,
    };
    static constexpr int kMacroCount = 18;

    // The values of one page's macros; defined with the page code.
    class Elements;

    class GTWMacroChunk {
      public:
        GTW_ALLOCATOR_AWARE_OPERATORS
        GTWMacroChunk(gtw_macro_e kind, const GTWBuffer& text) : m_kind(kind), m_text(text) {}
        gtw_macro_e m_kind;
        GTWBuffer m_text;  // empty for a macro chunk
    };

    GTWMacro();
    GTWMacro(const GTWMacro&) = delete;
    GTWMacro& operator=(const GTWMacro&) = delete;
    virtual ~GTWMacro();
    // Frees the text and the chunks; always 0.
    virtual int shutdown();

    // The tokens of macro i ("%USERNAME%" ...); macro 2 also reads "%ERROR%".
    static const GTWStringRef& token(int index);

  protected:
    // Takes the text block (freed with free) and splits it for the macros of the mask.
    int initialize(GTWBuffer* text, int mask);

  private:
    friend class GTWMacroIterator;
    int processMacro(int index);
    int splitAt(const GTWStringRef& token, gtw_macro_e kind);

    GTWBuffer m_text;
    GTWList<GTWMacroChunk> m_chunks;
};

// A page template read from a file.
class GTWMacroFile : public GTWMacro {
  public:
    static const int m_supportedMacros;  // 0x23FFF
    ~GTWMacroFile() override;
    int initialize(const char* path, int mask);
};

// A redirect URL template from the configuration.
class GTWMacroURL : public GTWMacro {
  public:
    static const int m_supportedMacros;  // 0x3C19B
    ~GTWMacroURL() override;
    int initialize(GTWNCPStringRef* url, int mask);
};

class GTWMacroIterator {
  public:
    explicit GTWMacroIterator(GTWMacro& macro);
    virtual ~GTWMacroIterator() = default;
    // The next chunk's kind and text (a view of the template); false after the last.
    bool next(GTWMacro::gtw_macro_e* kind, GTWBuffer* text);
    int32_t count() const { return m_count; }

  private:
    GTWList<GTWMacro::GTWMacroChunk>* m_list;
    GTWList<GTWMacro::GTWMacroChunk>::Iterator m_current;
    int32_t m_count;
};
