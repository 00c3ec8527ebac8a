// The OAuth data of one request: the OAuth 1.0 or 2.0 bearer parameters taken from the
// Authorization header, the form body and the query string of the application context that
// the authorization runtime passes in, checked for presence and form for the request's mode.
// The token service judges signatures, nonces and token validity; it receives every value.
#pragma once

#include <array>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <string>
#include <string_view>

#include "platform/ksauthzn/ksauthzn.h"

// A multi-valued name/value table in 34 chained buckets. A name added again gets its new
// value right after its first one (A, B, C added read A, C, B); iteration runs bucket by
// bucket, each chain from its newest entry.
class VRWOAuthAttrList {
  public:
    using Values = std::forward_list<std::string>;
    static constexpr size_t kBuckets = 34;

    void addValue(std::string_view name, std::string_view value);
    // Stores the list under the name, replacing the list it had.
    void put(std::string_view name, Values values);
    void clear();
    size_t size() const { return count_; }
    // The values of a name, or null.
    const Values* find(std::string_view name) const;
    // Calls f(name, value) for every value in iteration order.
    void forEach(const std::function<void(const std::string&, const std::string&)>& f) const;

  private:
    struct Entry {
        size_t hash;
        std::string name;
        Values values;
    };
    Entry* lookup(std::string_view name, size_t hash);
    std::array<std::forward_list<Entry>, kBuckets> buckets_;
    size_t count_ = 0;
};

// Percent-decodes text ("%XX", "%uXXXX" as UTF-8, "%%" kept as two characters, "+" kept), and
// with entities on first the five XML entities. False on a bad or zero escape, or an escape
// that does not convert; a "%" escape cut off by the end of the text ends the output there.
bool vrw_oauth_decode(std::string_view text, bool entities, std::string* out);
// Decodes only the five XML entities.
std::string vrw_oauth_decode_entities(std::string_view text);

class VRWOAuthData {
  public:
    enum Index {
        kMethod = 0,
        kScheme,
        kPath,
        kHost,
        kFedId,
        kMode,
        kRealm,
        kConsumerKey,
        kToken,
        kSignatureMethod,
        kTimestamp,
        kNonce,
        kSignature,
        kVersion,
        kAccessToken,
        kValues
    };
    enum Kind { kHeader = 0, kQuery = 1, kBody = 2 };

    // The texts stay the module's; empty parameter names mean no such parameter.
    VRWOAuthData(std::string fedIdParam, std::string modeParam, std::string defaultFedId,
                 std::string defaultMode);

    // 0; VRWOAUTH_S_ATTR_MISSING (a required attribute unreadable, a body attribute that
    // cannot hold its framing); VRWOAUTH_S_INVALID_DATA; VRWOAUTH_S_DECODE.
    uint32_t loadData(azn_attrlist_h_t appContext);

    bool noData() const { return noData_; }
    bool valid() const { return valid_; }
    bool bodyNeeded() const { return bodyNeeded_; }
    const std::string& value(int index) const { return values_[index]; }
    const std::string& mode() const { return values_[kMode].empty() ? defaultMode_ : values_[kMode]; }
    const std::string& defaultFedId() const { return defaultFedId_; }
    const std::string& fedIdParam() const { return fedIdParam_; }
    const std::string& modeParam() const { return modeParam_; }
    const VRWOAuthAttrList& queryParameters() const { return query_; }
    const VRWOAuthAttrList& bodyParameters() const { return body_; }

    uint32_t parseParameters(std::string_view text, Kind kind);
    uint32_t setBearerToken(std::string_view token);
    uint32_t validateOAuth10();
    void traceData() const;

  private:
    // Stores a value once: a second value for the same index refuses the data.
    uint32_t store(int index, std::string value);
    uint32_t parsePair(std::string_view pair, Kind kind, bool earlier);
    uint32_t parseHeader(std::string_view text);

    bool noData_ = true;
    bool valid_ = false;
    bool bodyNeeded_ = false;
    std::string fedIdParam_, modeParam_, defaultFedId_, defaultMode_;
    std::array<std::string, kValues> values_;
    std::array<bool, kValues> seen_{};
    VRWOAuthAttrList query_;
    VRWOAuthAttrList body_;
};
