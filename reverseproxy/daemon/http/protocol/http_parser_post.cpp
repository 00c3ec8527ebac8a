// Form-encoded bodies (application/x-www-form-urlencoded) read by HTTPParser. A body is
// either read whole or refused: a control or 8-bit byte anywhere but in a final CR LF, an
// empty name before further input, a second '=' in a pair, and a read failure all refuse it,
// so that authorization never sees only a prefix of what the back end receives.
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_io_trace.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/urls/finduri.h"
#include "webruntime/webcore/rte_log.h"

namespace {

inline bool post_stop(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '=' || c == '&'; }

// Appends text[0, length) with '+' stored as a blank.
void append_plus_as_blank(ZUTF8String& out, const char* text, size_t length) {
    const char* end = text + length;
    while (text < end) {
        const char* plus = static_cast<const char*>(memchr(text, '+', static_cast<size_t>(end - text)));
        const char* stop = plus != nullptr ? plus : end;
        out.append(text, static_cast<size_t>(stop - text));
        if (plus == nullptr) {
            break;
        }
        out.append(" ", 1);
        text = plus + 1;
    }
}

bool decode(const ZUTF8String& raw, uint32_t mode, std::string& out) {
    return vxurl::uridecode_into(raw.c_str(), raw.length(), static_cast<int>(mode), 0, 0, out);
}

}  // namespace

uint8_t HTTPParser::readPostToken() {
    text.clear();
    gotText = 0;
    for (;;) {
        if (!next()) {
            if (atEnd == 0) {
                return 0;
            }
            break;
        }
        if (post_stop(static_cast<unsigned char>(*cur))) {
            break;
        }
        const char* start = cur;
        while (cur < last && !post_stop(static_cast<unsigned char>(cur[1]))) {
            ++cur;
        }
        consumed += static_cast<uint64_t>(cur - start);
        append_plus_as_blank(text, start, static_cast<size_t>(cur - start) + 1);
    }
    gotText = text.isEmpty() ? 0 : 1;
    return 1;
}

uint32_t HTTPParser::doParsePostArgs(uint32_t decodeMode, uint8_t partial, uint8_t allowMalformed,
                                     HTTPPostArgsSet* set) {
    uint32_t st = 0;
    http_trace_scope trace("HTTPParser::doParsePostArgs", &st);
    // The body is the client's, and so is a body it did not send: traced, not logged.
    auto error = [&](uint32_t message, const char* why) {
        http_trace_detail("%s", why);
        VRW_LOG(VRW_SVC_WWA, vxurl::kHttpTraceSub, VRW_SVC_NOTICE_VERBOSE, message, "");
        st = VX_HTTP_BAD_REQUEST;
        return st;
    };
    // The end of the input: a read failure is never the end of a body.
    auto ended = [&](const char* why) {
        if (readFailed != 0) {
            return error(VX_HTTP_POST_READ_FAILED, "The body could not be read.");
        }
        http_trace_detail("%s", why);
        return st;
    };
    // At a CR: the body may end with one CR LF, nothing else.
    auto finalLineEnd = [&]() {
        if (*cur == '\r' && next() && *cur == '\n' && !next() && atEnd != 0) {
            return ended("End of stream.");
        }
        if (atEnd == 0 && consumed >= maxChars) {
            return error(VX_HTTP_POST_READ_FAILED, "The body is longer than the limit.");
        }
        return error(VX_HTTP_BAD_POST_DATA, "Control or 8-bit byte in the body.");
    };
    if (skipWhiteSpace(0) == 0) {
        return error(VX_HTTP_POST_READ_FAILED, "The body is longer than the limit.");
    }
    if (atEnd != 0) {
        return ended("Nothing to parse.");
    }
    std::string name;
    std::string value;
    for (;;) {
        if (readPostToken() == 0) {
            return error(VX_HTTP_POST_READ_FAILED, "The body is longer than the limit.");
        }
        if (text.isEmpty()) {
            if (atEnd != 0) {
                return ended("Unable to find a token");
            }
            if (*cur == '\r') {
                return finalLineEnd();
            }
            return error(VX_HTTP_BAD_POST_DATA, "An empty name before further input.");
        }
        if (atEnd != 0 || *cur != '=') {
            if (partial != 0 && atEnd != 0) {
                return ended("Invalid token found");
            }
            return error(VX_HTTP_BAD_POST_DATA, "A name without '='.");
        }
        if (!decode(text, decodeMode, name)) {
            if (allowMalformed == 0) {
                return error(VX_HTTP_ILLEGAL_BYTES, "The name does not decode.");
            }
            name.clear();
        }
        if (readPostToken() == 0) {
            return error(VX_HTTP_POST_READ_FAILED, "The body is longer than the limit.");
        }
        if (atEnd == 0 && *cur == '=') {
            return error(VX_HTTP_BAD_POST_DATA, "A second '=' in a pair.");
        }
        value.clear();
        if (!text.isEmpty() && !decode(text, decodeMode, value)) {
            if (partial != 0 && atEnd != 0) {
                return ended("The last value was cut off.");
            }
            if (allowMalformed == 0) {
                return error(VX_HTTP_BAD_POST_DATA, "The value does not decode.");
            }
            value.clear();
        }
        set->put(name.c_str(), value.c_str());
        if (atEnd != 0) {
            return ended("End of stream.");
        }
        if (*cur == '\r') {
            return finalLineEnd();
        }
        if (*cur != '&') {
            return error(VX_HTTP_BAD_POST_DATA, "Control or 8-bit byte in the body.");
        }
    }
}

uint32_t HTTPParser::parsePostArgsSet(InByteStream* in, uint32_t decodeMode, uint8_t partial,
                                      uint8_t allowMalformed, HTTPPostArgsSet* set) {
    uint32_t st = 0;
    http_trace_scope trace("HTTPParser::parsePostArgsSet", &st);
    init(in);
    st = doParsePostArgs(decodeMode, partial, allowMalformed, set);
    returnUnusedChars();
    stream = nullptr;
    return st;
}
