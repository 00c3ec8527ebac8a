// The WS-Trust exchange of the OAuth service with its token service: the content of the
// RequestSecurityToken that asks for a request's OAuth data to be validated (VRWOAuthRST) and
// the reading of the RequestSecurityTokenResponseCollection answer (VRWOAuthRSTR).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "webruntime/azn/oauth/oauth_data.h"

struct VRWSOAPNode;

inline constexpr char VRWOAUTH_WSA_NS[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr char VRWOAUTH_WSP_NS[] = "http://schemas.xmlsoap.org/ws/2004/09/policy";
inline constexpr char VRWOAUTH_VALIDATE[] = "http://schemas.xmlsoap.org/ws/2005/02/trust/Validate";
inline constexpr char VRWOAUTH_STSUUSER_NS[] = "urn:orvane:names:ONEXO:1.0:stsuuser";
inline constexpr char VRWOAUTH_TYPE_RESPONSE_ATTR[] =
    "urn:orvane:names:ONEXO:oauth:response:attribute";
inline constexpr char VRWOAUTH_TYPE_RESPONSE_DECISION[] =
    "urn:orvane:names:ONEXO:oauth:response:decision";

// The SOAP library's any content: XML text fragments written one after another.
struct VRWOAuthAnyContent {
    char** _array = nullptr;
    int _size = 0;
};

// An object shared by holders that each take and release one reference; the release that
// takes the count to 0 deletes it. The count is atomic: a request thread and the cache's
// monitor may release the same object at once.
class VRWRefCount {
  public:
    VRWRefCount() = default;
    VRWRefCount(const VRWRefCount&) = delete;
    VRWRefCount& operator=(const VRWRefCount&) = delete;
    virtual ~VRWRefCount() = default;
    void addRef() { count_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    int32_t count() const { return count_.load(); }

  private:
    std::atomic<int32_t> count_{0};
};

class VRWOAuthRST {
  public:
    static constexpr int kFragments = 7;
    VRWOAuthRST();
    VRWOAuthRST(const VRWOAuthRST&) = delete;
    VRWOAuthRST& operator=(const VRWOAuthRST&) = delete;

    // 0, or VRWOAUTH_S_INVALID_DATA when the request's mode is neither OAuth 1.0 nor bearer.
    uint32_t build(const VRWOAuthData& data);
    const VRWOAuthAnyContent* getContent() const { return &content_; }
    std::string text() const;  // the fragments joined

  private:
    void addAttributes(const VRWOAuthData& data);
    std::string fragments_[kFragments];
    char* pointers_[kFragments];
    VRWOAuthAnyContent content_;
};

class VRWOAuthRSTR : public VRWRefCount {
  public:
    // Reads the answer (its fragments joined) as XML: valid when a WS-Trust status Code holds
    // exactly the valid-status URI; then the stsuuser attributes of the two response types,
    // and "authorized" from its decision attribute. 0, or VRWOAUTH_S_ATTR_MISSING when the
    // text is not well-formed XML (nothing is taken from it then).
    uint32_t parse(const VRWOAuthAnyContent* answer);
    uint32_t parseText(std::string_view text);
    // The same over an answer already read (the response collection element, or any element
    // holding the answer). 0.
    uint32_t parseNode(const VRWSOAPNode& root);
    // An expiry "YYYY-MM-DDTHH:MM:SSZ" (or with a space for the T), UTC: 0, or
    // VRWOAUTH_S_INVALID_DATA with the expiry unchanged.
    uint32_t parseExpires(std::string_view text);

    bool failed() const { return failed_; }
    bool authorized() const { return authorized_; }
    int64_t expiry() const { return expiry_; }
    const VRWOAuthAttrList& attributes() const { return attributes_; }

  private:
    bool failed_ = true;
    bool authorized_ = false;
    int64_t expiry_ = 0;
    VRWOAuthAttrList attributes_;
};

// A value text of the answer: bytes 0x21-0x24 and 0x26-0x7E kept, every other byte "%XX".
void vrwoauth_encode_value(std::string_view value, std::string* out);
