// Cookies of the plug-in side. GTWCookie holds a name, a value, a path and a domain as
// references: a cookie made from header text refers into that text and parses it only when a
// field is first needed; one made from parts is fixed. Nothing is copied until takeOwnership.
// GTWReqCookie is a cookie of the "Cookie" request header ($Path, $Domain); GTWRespCookie one of
// a "Set-Cookie" header with its response attributes. Serialised forms never carry a CR, LF or
// NUL: such text is refused with GTW_S_SYS_INVALID.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/string.h"

class GTWCookie {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    enum Flags : uint32_t {
        TEXT = 1u << 0,
        FIXED = 1u << 1,
        LEN_KNOWN = 1u << 2,
        HAS_NAME = 1u << 3,
        HAS_VALUE = 1u << 4,
        HAS_PATH = 1u << 5,
        HAS_DOMAIN = 1u << 6,
        // The held text was parsed whole: a field still absent is absent from the text.
        PARSED = 1u << 7,
    };

    explicit GTWCookie(GTWAllocator* allocator);
    GTWCookie(const GTWStringRefT<char>& text, GTWAllocator* allocator);
    GTWCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
              const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
              GTWAllocator* allocator);
    GTWCookie(const GTWCookie& other);
    GTWCookie& operator=(const GTWCookie& other);
    virtual ~GTWCookie();

    // Gives the cookie text to parse on demand; every field becomes absent.
    virtual int set(const GTWStringRefT<char>& text);
    virtual int getLen(int* length) = 0;
    virtual int get(GTWNCPString* out);
    // Writes the serialised form and a NUL: the buffer holds getLen() + 1 bytes.
    virtual int get(char* buffer) = 0;
    virtual int takeOwnership();

    // Parses one cookie at the cursor, which then stands after it.
    int set(GTWBufferCursor& cursor);

    int getName(GTWStringRef* out);
    int getValue(GTWNCPStringRef* out);
    int getPath(GTWNCPStringRef* out);
    int getDomain(GTWNCPStringRef* out);
    int setName(const GTWStringRef& name);
    int setValue(const GTWStringRefT<char>& value);
    int setPath(const GTWStringRefT<char>& path);
    int setDomain(const GTWStringRefT<char>& domain);

    uint32_t getFlags() const { return m_flags; }
    // Gives this cookie the name, value, path and domain that the source has (references to
    // the source's texts); the first failure of a setter is returned.
    int copyFieldsFrom(GTWCookie& source);

  protected:
    virtual int parseString(GTWBufferCursor& cursor) = 0;
    // Refers out to a text field when its flag is in flags (after parsed, the parse on
    // demand's status). flags is read here, after the parse the caller's argument ran.
    static int getText(const GTWStringRefT<char>& field, const uint32_t& flags, uint32_t flag,
                       int parsed, GTWStringRefT<char>* out);
    // Sets a text field and its flag in flags (after parsed, the parse on demand's status): a
    // line break is refused, an empty text clears the flag when emptyClears.
    int setText(GTWStringRefT<char>& field, uint32_t& flags, uint32_t flag,
                const GTWStringRefT<char>& text, bool emptyClears, int parsed);
    int parseString();
    void initFromParts(const GTWStringRef& name, const GTWStringRefT<char>& value,
                       const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain);
    // Parses the held text when the field of flag is absent, the text was never changed and
    // not yet parsed whole.
    int parseOnDemand(uint32_t flag);
    // The held text form (TEXT and LEN_KNOWN): checked for line breaks.
    int textForm(int* length);
    // The first steps of every form's length: the cached length, or the text form once the
    // text is parsed. done tells whether *length (or the failure) is the answer; otherwise
    // the form is built from the fields, none of which may hold a line break.
    int lenFromText(int* length, bool* done,
                    std::initializer_list<const GTWStringRefT<char>*> fields);
    // Caches the length of the form built from the fields.
    int storeLen(int64_t n, int* length);
    // Copies the held text form when it is the current one; true when it did.
    bool copyTextForm(char* buffer);
    // Writes name "=" value (the empty text when there is none).
    char* putNameValue(char* buffer);
    void fieldsChanged() { m_flags &= ~(TEXT | LEN_KNOWN); }

    uint32_t m_flags;
    GTWStringRefT<char> m_text;
    GTWStringRef m_name;
    GTWStringRefT<char> m_value;
    GTWStringRefT<char> m_path;
    GTWStringRefT<char> m_domain;
    int32_t m_len;
};

class GTWReqCookie : public GTWCookie {
  public:
    GTWReqCookie();
    explicit GTWReqCookie(const GTWStringRefT<char>& text);
    GTWReqCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                 const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain);
    GTWReqCookie(const GTWReqCookie& other) = default;
    GTWReqCookie& operator=(const GTWReqCookie& other) = default;
    ~GTWReqCookie() override = default;

    using GTWCookie::get;
    using GTWCookie::set;
    int getLen(int* length) override;
    int get(char* buffer) override;

    static const char* const Version;
    static const unsigned int VersionLen;
    static const char* const Path;
    static const unsigned int PathLen;
    static const char* const Domain;
    static const unsigned int DomainLen;

  protected:
    int parseString(GTWBufferCursor& cursor) override;
    using GTWCookie::parseString;
};

class GTWRespCookie : public GTWCookie {
  public:
    enum AttrFlags : uint32_t {
        HAS_COMMENT = 1u << 0,
        HAS_VERSION = 1u << 1,
        HAS_MAXAGE = 1u << 2,
        HAS_SECURE = 1u << 3,
        HAS_EXPIRES = 1u << 4,
    };

    explicit GTWRespCookie(GTWAllocator* allocator = nullptr);
    GTWRespCookie(const GTWStringRefT<char>& text, GTWAllocator* allocator);
    GTWRespCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                  const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                  const GTWStringRefT<char>* comment, const GTWStringRefT<char>* maxAge,
                  int secure, int version, GTWAllocator* allocator = nullptr);
    GTWRespCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                  const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                  const GTWStringRefT<char>* comment, const GTWStringRefT<char>* maxAge,
                  int secure, bool httpOnly, int version, GTWAllocator* allocator = nullptr);
    GTWRespCookie(const GTWRespCookie& other);
    GTWRespCookie& operator=(const GTWRespCookie& other);
    ~GTWRespCookie() override;

    using GTWCookie::get;
    using GTWCookie::set;
    int getLen(int* length) override;
    int get(char* buffer) override;
    int takeOwnership() override;
    // Gives the cookie text and also drops every response attribute.
    virtual int set(GTWStringRefT<char>& text);

    int getComment(GTWNCPStringRef* out);
    int getMaxAge(GTWNCPStringRef* out);
    int getExpires(GTWNCPStringRef* out);
    int getVersion(int* out);
    int getSecure(bool* out);
    int getHttpOnly(bool* out);
    int setComment(const GTWStringRefT<char>& comment);
    int setMaxAge(const GTWStringRefT<char>& maxAge);
    int setExpires(const GTWStringRefT<char>& expires);
    int setSecure(bool secure);
    int setHttpOnly(bool httpOnly);
    int setVersion(int version);

    uint32_t getAttrFlags() const { return m_attrFlags; }

    static const char* const Comment;
    static const unsigned int CommentLen;
    static const char* const Domain;
    static const unsigned int DomainLen;
    static const char* const Expires;
    static const unsigned int ExpiresLen;
    static const char* const HttpOnly;
    static const unsigned int HttpOnlyLen;
    static const char* const MaxAge;
    static const unsigned int MaxAgeLen;
    static const char* const Path;
    static const unsigned int PathLen;
    static const char* const Secure;
    static const unsigned int SecureLen;
    static const char* const Version;
    static const unsigned int VersionLen;

  protected:
    int parseString(GTWBufferCursor& cursor) override;
    using GTWCookie::parseString;
    int parseAttrOnDemand(uint32_t attrFlag);
    template <class T>
    int getAttr(uint32_t flag, const T& member, T* out);

  private:
    void initAttributes(const GTWStringRefT<char>* comment, const GTWStringRefT<char>* maxAge,
                        int secure, int version);

    uint32_t m_attrFlags;
    GTWStringRefT<char> m_comment;
    int32_t m_version;
    GTWStringRefT<char> m_maxAge;
    GTWStringRefT<char> m_expires;
    bool m_secure;
    bool m_httpOnly;
};

// Decimal digits of an unsigned number.
int gtw_cookie_digits(uint32_t value);

// Grows out to the length getLen gives, lets write fill it and sets the length: the
// serialised forms of cookies and cookie sets as strings.
template <class GetLen, class Write>
int gtw_write_sized(GTWNCPString* out, GetLen getLen, Write write) {
    int length = 0;
    int rc = getLen(&length);
    if (rc != 0) {
        return rc;
    }
    if (!out->grow(length)) {
        return 0x35F0200C;  // no memory
    }
    rc = write(out->getData());
    if (rc != 0) {
        return rc;
    }
    out->setLength(length);
    return 0;
}
