// The method table and the reason phrases of GTWHTTP.
#include <cstring>

#include "webplugin/core/http/http.h"

namespace {

struct Text {
    const char* text;
    int32_t length;
};

// The closing zero of the literal counts in sizeof, so 1 comes off: "GET" takes 4 bytes and gets
// length 3. The argument must be a string literal; a char pointer would yield the size of the
// pointer.
#define T(s) {s, sizeof(s) - 1}
// In GTWHTTPMethod order, ended by a null record; "unrecognized" stands behind it.
const Text kMethods[] = {T("OPTIONS"),  T("GET"),       T("HEAD"),  T("POST"),
                         T("PUT"),      T("TRACE"),     T("PROPFIND"), T("PROPPATCH"),
                         T("MKCOL"),    T("COPY"),      T("MOVE"),  {nullptr, 0},
                         T("unrecognized")};
// The names stand at 0 to 10 and the null record at 11, which puts this text at 12. Adding a
// method shifts it, so the number must follow.
constexpr int kUnrecognizedIndex = 12;

const Text kReasons1[] = {T("Continue"), T("Switching Protocols")};
const Text kReasons2[] = {T("OK"),         T("Created"),       T("Accepted"),
                          T("Non-Authoritative Information"), T("No Content"),
                          T("Reset Content"), T("Partial Content")};
const Text kReasons3[] = {T("Multiple Choices"), T("Moved Permanently"), T("Moved Temporarily"),
                          T("See Other"),        T("Not Modified"),      T("Use Proxy")};
const Text kReasons4[] = {T("Bad Request"),
                          T("Unauthorized"),
                          T("Payment Required"),
                          T("Forbidden"),
                          T("Not Found"),
                          T("Method Not Allowed"),
                          T("Not Acceptable"),
                          T("Proxy Authentication Required"),
                          T("Request Timeout"),
                          T("Conflict"),
                          T("Gone"),
                          T("Length Required"),
                          T("Precondition Failed"),
                          T("Request Entity Too Large"),
                          T("Request-URI Too Long"),
                          T("Unsupported Media Type")};
const Text kReasons5[] = {T("Server Error"),        T("Not Implemented"),
                          T("Bad Gateway"),         T("Service Unavailable"),
                          T("Gateway Timeout"),     T("HTTP Version Not Supported")};
#undef T

struct Row {
    const Text* texts;
    int count;
};
// The row is the hundreds digit less one. The counts are written by hand and bound the lookup in
// getReason, so they must change together with the arrays above.
const Row kReasons[] = {{kReasons1, 2}, {kReasons2, 7}, {kReasons3, 6}, {kReasons4, 16},
                        {kReasons5, 6}};

}  // namespace

GTWHTTPMethod GTWHTTP::getMethod(const GTWStringRef& text, GTWHTTPMethod* out) {
    const char* s = text.getData();
    int32_t n = text.getLen();
    GTWHTTPMethod result = GTW_HTTP_UNRECOGNIZED;
    for (int i = 0; kMethods[i].text != nullptr; ++i) {
        // Equal lengths are required before the bytes are compared, so memcmp stays inside both
        // texts and neither "GETX" nor "PROPPATC" matches. Case counts: "Get" is unrecognized.
        if (kMethods[i].length == n && std::memcmp(kMethods[i].text, s, static_cast<size_t>(n)) == 0) {
            result = static_cast<GTWHTTPMethod>(i);
            break;
        }
    }
    if (out != nullptr) {
        *out = result;
    }
    return result;
}

void GTWHTTP::getMethodName(GTWHTTPMethod method, GTWStringRef* out) {
    int index = method == GTW_HTTP_UNRECOGNIZED ? kUnrecognizedIndex : static_cast<int>(method);
    // Index 11 passes the range test but is the null record, hence the extra check on the text.
    if (index < 0 || index > kUnrecognizedIndex || kMethods[index].text == nullptr) {
        index = kUnrecognizedIndex;
    }
    out->set(kMethods[index].text, kMethods[index].length, true);
}

void GTWHTTP::getReason(int code, GTWStringRef* out) {
    int cls = code / 100 - 1;
    int sub = code % 100;
    // Codes outside 100 to 599 get the first phrase of the last row: 99 gives class -1 and 600
    // gives class 5, and both read "Server Error".
    if (cls < 0 || cls > 4) {
        cls = 4;
        sub = 0;
    }
    // An unlisted code takes the first phrase of its own class: 418 has sub 18, the row holds 16,
    // so the answer is "Bad Request".
    if (sub < 0 || sub >= kReasons[cls].count) {
        sub = 0;
    }
    const Text& t = kReasons[cls].texts[sub];
    out->set(t.text, t.length, true);
}
