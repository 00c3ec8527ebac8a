// The request's OAuth data: the name/value table, the decoder and the loader.
//
// Query strings and bodies are split at "&" before their names and values are percent-decoded,
// so that an encoded "&" or "=" stays inside its value; names match whole, and a parameter given
// twice refuses the request rather than running its values together.
#include "webruntime/azn/oauth/oauth_data.h"

#include <strings.h>

#include <cstring>

#include "serviceability/nqs/nqs.h"
#include "webruntime/azn/oauth/oauth_eas.h"
#include "webruntime/webcore/marshal.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/utf8.h"

// ---- VRWOAuthAttrList -----------------------------------------------------------------------

VRWOAuthAttrList::Entry* VRWOAuthAttrList::lookup(std::string_view name, size_t hash) {
    // The stored hash is compared first, so names are compared only when the hashes agree. Names
    // match exactly, including case.
    for (Entry& e : buckets_[hash % kBuckets]) {
        if (e.hash == hash && e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// The first value given stays in front and each later one goes directly behind it: adding a, b and
// c gives a, c, b. insert_after needs a list that already holds a value, which the first call for
// a name provides.
void VRWOAuthAttrList::addValue(std::string_view name, std::string_view value) {
    size_t hash = std::hash<std::string_view>()(name);
    if (Entry* e = lookup(name, hash)) {
        e->values.insert_after(e->values.begin(), std::string(value));
        return;
    }
    put(name, Values{std::string(value)});
}

// Replaces all values of a name already present. count_ therefore counts names, not values.
void VRWOAuthAttrList::put(std::string_view name, Values values) {
    size_t hash = std::hash<std::string_view>()(name);
    if (Entry* e = lookup(name, hash)) {
        e->values = std::move(values);
        return;
    }
    buckets_[hash % kBuckets].push_front(Entry{hash, std::string(name), std::move(values)});
    ++count_;
}

void VRWOAuthAttrList::clear() {
    for (auto& b : buckets_) {
        b.clear();
    }
    count_ = 0;
}

const VRWOAuthAttrList::Values* VRWOAuthAttrList::find(std::string_view name) const {
    // lookup is not const because addValue and put change the entry it returns; here the entry is
    // only read. The pointer is into the table and ends with clear.
    const Entry* e =
        const_cast<VRWOAuthAttrList*>(this)->lookup(name, std::hash<std::string_view>()(name));
    return e != nullptr ? &e->values : nullptr;
}

void VRWOAuthAttrList::forEach(
    const std::function<void(const std::string&, const std::string&)>& f) const {
    // The order is that of the buckets, not the order in which the request gave the names.
    for (const auto& b : buckets_) {
        for (const Entry& e : b) {
            for (const std::string& v : e.values) {
                f(e.name, v);
            }
        }
    }
}

// ---- decoding -------------------------------------------------------------------------------

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

struct Entity {
    const char* text;
    char c;
};
// No entry is the beginning of another, so the order of the table does not affect the result.
constexpr Entity kEntities[] = {
    {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};

}  // namespace

// One pass, and the output is not read again: "&amp;lt;" becomes "&lt;", not "<". An "&" that
// starts none of the known entities is copied as it is.
std::string vrw_oauth_decode_entities(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        bool matched = false;
        if (in[i] == '&') {
            for (const Entity& e : kEntities) {
                size_t n = strlen(e.text);
                // substr stops at the end of the text, so a cut-off entity such as "&am" just
                // compares unequal.
                if (in.substr(i, n) == e.text) {
                    out += e.c;
                    i += n;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) {
            out += in[i++];
        }
    }
    return out;
}

// Returns false for a malformed escape or one that yields NUL, and out may then hold the part
// decoded so far. An escape cut off by the end of the text is no error: "ab%4" gives "ab" and
// true. Refusing NUL also keeps it free to separate the parts of the cache key.
bool vrw_oauth_decode(std::string_view in, bool entities, std::string* out) {
    if (entities) {
        // Entities decode to no "%", so decoding them first is the same as one pass.
        return vrw_oauth_decode(vrw_oauth_decode_entities(in), false, out);
    }
    out->clear();
    out->reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c != '%') {
            *out += c;
            ++i;
            continue;
        }
        if (i + 1 >= in.size()) {
            return true;  // a lone "%" at the end ends the text
        }
        char next = in[i + 1];
        // Both signs are kept and skipped together, so "%%41" stays "%%41" and its second "%" does
        // not start an escape.
        if (next == '%') {
            *out += "%%";
            i += 2;
            continue;
        }
        // The form "%uXXXX" gives a character code in four hex digits, which is written to out as
        // UTF-8: "%u00e9" gives unit 0xe9 and the two bytes c3 a9.
        if (next == 'u' || next == 'U') {
            unsigned unit = 0;
            for (size_t k = 0; k < 4; ++k) {
                if (i + 2 + k >= in.size()) {
                    return true;
                }
                int d = hex_digit(in[i + 2 + k]);
                if (d < 0) {
                    return false;
                }
                unit = unit * 16 + static_cast<unsigned>(d);
            }
            if (unit == 0) {
                return false;
            }
            char buf[8];
            int n = nqs_wctomb(reinterpret_cast<nqs_cs_t>(vrw_utf8_get_utf8_cs()), buf,
                               static_cast<nqs_wchar>(unit));
            // A code that cannot be converted refuses the whole text.
            if (n <= 0) {
                return false;
            }
            out->append(buf, static_cast<size_t>(n));
            // Six characters are used up: the "%", the "u" and four digits.
            i += 6;
            continue;
        }
        int hi = hex_digit(next);
        if (hi < 0) {
            return false;
        }
        if (i + 2 >= in.size()) {
            return true;
        }
        int lo = hex_digit(in[i + 2]);
        // "%00" is refused. Otherwise the two digits make one byte: "%2F" is 2 * 16 + 15 = 47, the
        // slash.
        if (lo < 0 || (hi == 0 && lo == 0)) {
            return false;
        }
        *out += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return true;
}

// ---- VRWOAuthData ---------------------------------------------------------------------------

namespace {

struct OAuthParam {
    const char* name;
    int index;
};
// Maps a parameter's name in the request to its slot in values_. "realm" and "access_token" are
// not in it, because the parsers treat them apart.
constexpr OAuthParam kOAuthParams[] = {
    {"oauth_consumer_key", VRWOAuthData::kConsumerKey},
    {"oauth_token", VRWOAuthData::kToken},
    {"oauth_signature_method", VRWOAuthData::kSignatureMethod},
    {"oauth_timestamp", VRWOAuthData::kTimestamp},
    {"oauth_nonce", VRWOAuthData::kNonce},
    {"oauth_signature", VRWOAuthData::kSignature},
    {"oauth_version", VRWOAuthData::kVersion},
};

// Matches whole names with case; -1 means a name that is not in the table, which the parsers pass
// over.
int oauth_index(std::string_view name) {
    for (const OAuthParam& p : kOAuthParams) {
        if (name == p.name) {
            return p.index;
        }
    }
    return -1;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    // The length is tested first because a view has no terminating NUL and strncasecmp must not
    // read beyond it.
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool equals_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Values that grant or prove access; traces show only their length.
bool secret_index(int i) {
    return i == VRWOAuthData::kToken || i == VRWOAuthData::kSignature ||
           i == VRWOAuthData::kAccessToken;
}

// Every refusal yields the same status; only the logged text tells the reasons apart. The texts
// passed in are fixed ones, so no request data gets into this log entry.
uint32_t refuse(const char* text) {
    vrwoauth_log_error(text);
    return VRWOAUTH_S_INVALID_DATA;
}

constexpr char kMultiple[] = "OAuth data supplied in multiple locations!";
constexpr char kRepeated[] = "An OAuth parameter was supplied more than once!";
constexpr char kMissing[] = "Required OAuth data is missing!";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a part of the same text without copying, so the result is valid only as long as the text
// it was cut from.
std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

// The first two arguments are the names of request parameters that carry the federation id and the
// mode; an empty name turns that parameter off. The other two are the default values.
VRWOAuthData::VRWOAuthData(std::string fedIdParam, std::string modeParam,
                           std::string defaultFedId, std::string defaultMode)
    : fedIdParam_(std::move(fedIdParam)),
      modeParam_(std::move(modeParam)),
      defaultFedId_(std::move(defaultFedId)),
      defaultMode_(std::move(defaultMode)) {}

// Every parsed value with a fixed slot goes through here, so one given twice is refused wherever
// the second came from. seen_ is kept apart from values_ so that an empty value counts as given
// too. loadData does not clear seen_, so one object serves one request.
uint32_t VRWOAuthData::store(int index, std::string value) {
    if (seen_[index]) {
        return refuse(kRepeated);
    }
    seen_[index] = true;
    values_[index] = std::move(value);
    return 0;
}

uint32_t VRWOAuthData::setBearerToken(std::string_view token) {
    if (token.empty()) {
        return refuse("The bearer token was empty!");
    }
    for (char c : token) {
        auto u = static_cast<unsigned char>(c);
        // Accepts the visible ASCII characters from 0x21 to 0x7e except the double quote. Spaces,
        // control characters and bytes above 0x7e refuse the request.
        if (u < 0x21 || u > 0x7e || u == '"') {
            return refuse("Encountered a bad character in the bearer token!");
        }
    }
    uint32_t st = store(kAccessToken, std::string(token));
    if (st == 0) {
        noData_ = false;
    }
    return st;
}

// The header after "OAuth ": comma-separated name="value" pairs, each name and value
// percent-decoded after the split. A pair not in that form ends the parse.
uint32_t VRWOAuthData::parseHeader(std::string_view text) {
    while (!text.empty()) {
        size_t comma = text.find(',');
        // The split comes before the quotes are looked at, so a comma inside a value has to be
        // sent as "%2C". With a plain comma the first piece lacks its closing quote and the parse
        // ends there.
        std::string_view pair = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (pair.empty()) {
            continue;
        }
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            // Not an error: the pairs stored so far stay and the method returns 0. Whether they
            // are enough is decided later by loadData.
            break;
        }
        std::string_view rawValue = trim(pair.substr(eq + 1));
        // The length test is needed because a single quote mark would be both the first and the
        // last character.
        if (rawValue.size() < 2 || rawValue.front() != '"' || rawValue.back() != '"') {
            break;
        }
        rawValue = rawValue.substr(1, rawValue.size() - 2);
        std::string name, value;
        if (!vrw_oauth_decode(trim(pair.substr(0, eq)), false, &name) ||
            !vrw_oauth_decode(rawValue, false, &value)) {
            return VRWOAUTH_S_DECODE;
        }
        int index = name == "realm" ? kRealm : oauth_index(name);
        if (index < 0) {
            continue;
        }
        if (uint32_t st = store(index, std::move(value))) {
            return st;
        }
        // Set only for a known parameter, so a header made up of unknown names still counts as no
        // OAuth data.
        noData_ = false;
    }
    return 0;
}

// One "name=value" (or a bare name) of a query string or form body. earlier: OAuth data came
// from a location read before this one.
uint32_t VRWOAuthData::parsePair(std::string_view pair, Kind kind, bool earlier) {
    // Without "=" the whole text is the name and the value stays empty.
    size_t eq = pair.find('=');
    std::string name, value;
    if (!vrw_oauth_decode(pair.substr(0, eq), false, &name) ||
        (eq != std::string_view::npos && !vrw_oauth_decode(pair.substr(eq + 1), false, &value))) {
        return VRWOAUTH_S_DECODE;
    }
    int index = -1;
    bool oauth = false;
    // The comparison is cut to the length of the name, so a name shorter than six characters
    // simply does not match.
    if (name.compare(0, 6, "oauth_") == 0) {
        oauth = true;
        index = oauth_index(name);
    } else if (name == "realm") {
        oauth = true;
        index = kRealm;
    } else if (name == "access_token") {
        oauth = true;
        index = kAccessToken;
    }
    if (oauth) {
        // Tested before the check for unknown names, so even an unknown "oauth_" parameter is
        // refused when another location already supplied OAuth data.
        if (earlier) {
            return refuse(kMultiple);
        }
        if (index < 0) {
            return 0;  // an OAuth parameter this service does not know
        }
        if (uint32_t st = store(index, std::move(value))) {
            return st;
        }
        noData_ = false;
        return 0;
    }
    // Reached only by names that are not OAuth parameters. The federation id and the mode do not
    // clear noData_, as they carry no credentials, and they may come from another location than
    // the OAuth data. Given in both body and query they are refused by store. Whatever is left
    // goes to the list of its location, where a name may repeat.
    if (!fedIdParam_.empty() && name == fedIdParam_) {
        return store(kFedId, std::move(value));
    }
    if (!modeParam_.empty() && name == modeParam_) {
        return store(kMode, std::move(value));
    }
    (kind == kQuery ? query_ : body_).addValue(name, value);
    return 0;
}

uint32_t VRWOAuthData::parseParameters(std::string_view text, Kind kind) {
    if (kind == kHeader) {
        return parseHeader(text);
    }
    // The body's container escapes XML characters; that framing comes off before the split.
    std::string unframed;
    // The unescaped copy is declared outside this block because text points into it until the loop
    // ends. A body "a=1&amp;b=2" becomes "a=1&b=2" and so splits into two pairs.
    if (kind == kBody) {
        unframed = vrw_oauth_decode_entities(text);
        text = unframed;
    }
    // Taken once before the loop. If it were read for each pair, the first OAuth parameter of a
    // query string would make the second look like data from a different location.
    const bool earlier = !noData_;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        if (uint32_t st = parsePair(pair, kind, earlier)) {
            return st;
        }
    }
    return 0;
}

// Checks that the needed parameters are present and well formed; it does not verify the signature.
// A missing oauth_token is accepted, and so is a missing version. valid_ becomes true only when
// all checks have passed.
uint32_t VRWOAuthData::validateOAuth10() {
    const std::string& method = values_[kSignatureMethod];
    if (values_[kConsumerKey].empty() || method.empty() || values_[kSignature].empty()) {
        return refuse(kMissing);
    }
    if (method != "PLAINTEXT" && method != "HMAC-SHA1" && method != "RSA-SHA1") {
        return refuse("An invalid oauth signature method was supplied!");
    }
    // PLAINTEXT may come without a timestamp and a nonce, but a timestamp that is given must still
    // be a number.
    if (method != "PLAINTEXT" && (values_[kTimestamp].empty() || values_[kNonce].empty())) {
        return refuse(kMissing);
    }
    if (!values_[kTimestamp].empty()) {
        uint32_t t = 0;
        // The minus sign is refused here because the result is unsigned. Only the success of the
        // conversion counts; the number itself is not used.
        if (values_[kTimestamp][0] == '-' ||
            vrw_util_unmarshal_ulong(values_[kTimestamp].c_str(), &t) != 0) {
            return refuse("oauth_timestamp is invalid");
        }
    }
    if (!values_[kVersion].empty() && values_[kVersion] != "1.0") {
        return refuse("oauth_version is invalid");
    }
    valid_ = true;
    return 0;
}

void VRWOAuthData::traceData() const {
    // Returns early so that the texts are not put together when nobody traces at this level.
    if (!vrwoauth_trace_on(9)) {
        return;
    }
    std::string line = "Fixed data: ";
    for (int i = 0; i < kValues; ++i) {
        line += "(" + std::to_string(i) + ")";
        line += secret_index(i) && !values_[i].empty()
                    ? "<" + std::to_string(values_[i].size()) + " bytes>"
                    : values_[i];
        line += " : ";
    }
    VRWOAUTH_TRACE(9, "%s", line.c_str());
    auto list = [](const char* label, const VRWOAuthAttrList& l) {
        std::string text = label;
        l.forEach([&](const std::string& n, const std::string& v) { text += n + "=" + v + " : "; });
        VRWOAUTH_TRACE(9, "%s", text.c_str());
    };
    list("query string: ", query_);
    list("post data: ", body_);
}

namespace {

struct Attr {
    const char* name;
    bool required;
};
// These are indexes into kAttrs and into the arrays v and have in loadData, so the order here and
// in the table must stay the same.
enum { kAttrMethod, kAttrScheme, kAttrUri, kAttrHost, kAttrType, kAttrEncoding, kAttrAzn, kAttrBody };
constexpr Attr kAttrs[] = {
    {"HTTP_REQUEST_METHOD", true},  {"HTTP_REQUEST_SCHEME", true},
    {"HTTP_REQUEST_URI", true},     {"HTTP_HOST_HDR", true},
    {"HTTP_CONTENT_TYPE_HDR", false}, {"HTTP_TRANSFER_ENCODING_HDR", false},
    {"HTTP_AZN_HDR", false},        {"VRVX_pb_*", false},
};

// Only the lengths of the two frame texts are used, to cut the body out of its frame.
constexpr char kBodyOpen[] = "<VRVX_pb_*>";
constexpr char kBodyClose[] = "</VRVX_pb_*>";

}  // namespace

// Reads the request's attributes, then parses the Authorization header, a form body and the query
// string in that order, and last checks the result against the mode. Status 0 alone does not mean
// usable data: it is also returned when the body is still needed (bodyNeeded_) and when no OAuth
// data was found (noData_). valid_ is true only after the checks for the mode have passed.
uint32_t VRWOAuthData::loadData(azn_attrlist_h_t appContext) {
    VRWOAUTH_TRACE(6, "Enter %s", "VRWOAuthData::loadData");
    noData_ = true;
    valid_ = false;
    bodyNeeded_ = false;

    std::string v[std::size(kAttrs)];
    bool have[std::size(kAttrs)] = {};
    for (size_t i = 0; i < std::size(kAttrs); ++i) {
        azn_string_t s = nullptr;
        // The status matters only for required attributes; an optional one that cannot be read
        // simply stays unmarked in have.
        azn_status_t st = azn_attrlist_get_entry_string_value(appContext, kAttrs[i].name, 0, &s);
        if (st == 0 && s != nullptr) {
            v[i] = s;
            have[i] = true;
        } else if (kAttrs[i].required) {
            if (st == 0) {
                // The call succeeded but gave no string, so a status is made up for the log entry
                // below to describe.
                st = azn_util_errcode(1, VRWOAUTH_S_ATTR_MISSING);
            }
            azn_string_t text = nullptr;
            azn_error_get_string(st, &text);
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, VRWOAUTH_MSG_ATTR_MISSING,
                    "%s%s%x%x", kAttrs[i].name, text != nullptr ? text : "",
                    azn_error_major(st), azn_error_minor(st));
            azn_release_string(&text);
            azn_release_string(&s);
            return VRWOAUTH_S_ATTR_MISSING;
        }
        // The text was copied into v above, so it can be released on each turn.
        azn_release_string(&s);
    }
    std::string path = v[kAttrUri];
    std::string query;
    // Split at the first "?": "/app?x=1" gives the path "/app" and the query "x=1". The query is
    // copied before the path is shortened.
    size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    if (vrwoauth_trace_on(9)) {
        // The Authorization header, the body and the query string can carry tokens and
        // signatures: only their sizes are traced.
        std::string line = "Loaded data: ";
        for (size_t i = 0; i < std::size(kAttrs); ++i) {
            line += kAttrs[i].name;
            line += '=';
            if (!have[i]) {
                line += "<not available>";
            } else if (i == kAttrAzn || i == kAttrBody) {
                line += "<" + std::to_string(v[i].size()) + " bytes>";
            } else if (i == kAttrUri) {
                line += path;
                if (q != std::string::npos) {
                    line += "?<" + std::to_string(query.size()) + " bytes>";
                }
            } else {
                line += v[i];
            }
            line += "; ";
        }
        VRWOAUTH_TRACE(9, "%s", line.c_str());
    }

    const bool formPost =
        !(have[kAttrEncoding] && equals_nocase(v[kAttrEncoding], "chunked")) &&
        have[kAttrType] && equals_nocase(v[kAttrType], "application/x-www-form-urlencoded");
    // Leaves before anything is parsed or stored. The same object can therefore be loaded again
    // once the body is there, without store taking the values for repeated ones.
    if (formPost && !have[kAttrBody]) {
        bodyNeeded_ = true;
        VRWOAUTH_TRACE(6, "Exit %s (body needed)", "VRWOAuthData::loadData");
        return 0;
    }

    uint32_t st = 0;
    if (have[kAttrAzn]) {
        std::string_view h = v[kAttrAzn];
        // The prefixes include the space, so 6 and 7 characters are cut off. A header of another
        // scheme is passed over, and the OAuth data may still come from the body or the query.
        if (starts_with_nocase(h, "OAuth ")) {
            VRWOAUTH_TRACE(9, "Parsing OAuth 1.0 token");
            st = parseParameters(h.substr(6), kHeader);
        } else if (starts_with_nocase(h, "Bearer ")) {
            VRWOAUTH_TRACE(9, "Parsing OAuth 2.0 Bearer token");
            st = setBearerToken(h.substr(7));
        }
    }
    if (st == 0 && formPost) {
        // The body comes framed as "<VRVX_pb_*>" body "</VRVX_pb_*>".
        std::string_view b = v[kAttrBody];
        constexpr size_t open = sizeof(kBodyOpen) - 1, close = sizeof(kBodyClose) - 1;
        // The frame takes 11 characters in front and 12 behind. A framed body of 26 characters
        // thus leaves 3, and one of exactly 23 is an empty body; anything shorter would make the
        // length below wrap around.
        if (b.size() < open + close) {
            return VRWOAUTH_S_ATTR_MISSING;
        }
        st = parseParameters(b.substr(open, b.size() - open - close), kBody);
    }
    if (st == 0 && q != std::string::npos) {
        st = parseParameters(query, kQuery);
    }
    if (st != 0) {
        VRWOAUTH_TRACE(6, "Exit %s (0x%lx)", "VRWOAuthData::loadData",
                       static_cast<unsigned long>(st));
        return st;
    }
    // Finding nothing is logged but is no failure status. The method, scheme, host and path are
    // not stored in this case.
    if (noData_) {
        vrwoauth_log_error("Did not find an OAuth data!");
        return 0;
    }
    // Read only after parsing, because a request parameter can set the mode. Just the beginning is
    // compared, without regard to case, so a mode may have a longer name.
    const std::string& m = mode();
    if (starts_with_nocase(m, "oauth10")) {
        st = validateOAuth10();
    } else if (starts_with_nocase(m, "oauth20bearer")) {
        st = values_[kAccessToken].empty() ? refuse("Required OAuth 2.0 data is missing!") : 0;
        valid_ = st == 0;
    } else {
        st = refuse("Invalid mode parameter");
    }
    if (st != 0) {
        return st;
    }
    // Written directly rather than through store, as these come from the request's attributes and
    // not from its parameters. The path is stored without its query, so requests that differ only
    // in ordinary query parameters get the same cache key.
    values_[kMethod] = v[kAttrMethod];
    values_[kScheme] = v[kAttrScheme];
    values_[kPath] = path;
    values_[kHost] = v[kAttrHost];
    traceData();
    VRWOAUTH_TRACE(6, "Exit %s (0x0)", "VRWOAuthData::loadData");
    return 0;
}
