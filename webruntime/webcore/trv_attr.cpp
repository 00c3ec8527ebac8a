/*
 * Parses the values of one configuration entry into a list of overrides and replays that list on
 * SSL toolkit handles. VRWTRVAttr_initialize fetches the values and hands each to parse_value,
 * which validates it through parse_number and is_reserved; one bad value discards the whole list.
 * VRWTRVAttr_apply only reads the list, so one set can serve many handles until
 * VRWTRVAttr_shutdown deletes it. VRWTRVAttr_failure_text stands apart and words a toolkit error
 * code for a message.
 */
#include "webruntime/webcore/trv_attr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kMsgInvalidValue = 0x38CF082D;  // NTXWA2093E '[%s]%s' ... '%s'
constexpr uint32_t kMsgNoMemory = 0x38CF0096;      // NTXWA0150E

// A base-10 number: optional blanks and sign, then digits only, within 32 bits.
bool parse_number(const std::string& text, long* out) {
    const char* s = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would otherwise reject a good number.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // Refuses empty text (end == s), trailing characters ("1x" stops at the x) and values outside
    // -2147483648 to 4294967295; the range takes in both signed values and unsigned attribute
    // numbers.
    if (end == s || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > UINT32_MAX) {
        return false;
    }
    // strtol accepts blanks and a sign only before digits; make sure some digit was read.
    const char* p = s;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    *out = v;
    return true;
}

// A null list reserves nothing; any other list must end with VRWTRVATTR_RESERVED_END, or the walk
// runs past its end.
bool is_reserved(const uint32_t* reserved, uint32_t attribute) {
    for (const uint32_t* r = reserved; r != nullptr && *r != VRWTRVATTR_RESERVED_END; ++r) {
        if (*r == attribute) {
            return true;
        }
    }
    return false;
}

// One configuration value as an override, or null when it is invalid.
VRWTRVAttr::Data* parse_value(const char* value, const uint32_t* reserved) {
    std::string v(value);
    // Only the first two colons separate, so a string value may contain more: "string:7:a:b" has
    // c1 = 6 and c2 = 8, giving type "string", attribute "7" and rest "a:b".
    size_t c1 = v.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
    if (c2 == std::string::npos) {
        return nullptr;
    }
    std::string type = v.substr(0, c1);
    std::string attr = v.substr(c1 + 1, c2 - c1 - 1);
    std::string rest = v.substr(c2 + 1);
    uint32_t t;
    if (type == "enum") {
        t = VRWTRVAttr::ENUM;
    } else if (type == "string") {
        t = VRWTRVAttr::STRING;
    } else if (type == "number") {
        t = VRWTRVAttr::NUMBER;
    } else {
        return nullptr;
    }
    long a = 0;
    long n = 0;
    // A string's value is not parsed as a number, so its number field stays 0.
    if (!parse_number(attr, &a) || (t != VRWTRVAttr::STRING && !parse_number(rest, &n))) {
        return nullptr;
    }
    if (is_reserved(reserved, static_cast<uint32_t>(a))) {
        return nullptr;
    }
    auto* d = new (std::nothrow) VRWTRVAttr::Data{t, static_cast<uint32_t>(a),
                                                  static_cast<int32_t>(n), ZUTF8String()};
    if (d == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR,
                kMsgNoMemory, "");
        return nullptr;
    }
    if (t == VRWTRVAttr::STRING) {
        d->text = rest.c_str();
    }
    return d;
}

}  // namespace

extern "C" {

uint32_t VRWTRVAttr_initialize(const VRWTRVAttr_ConfigSource* src, const uint32_t* reserved,
                               VRWTRVAttrList** set) {
    if (set == nullptr) {
        return VRWTRVATTR_INVALID_VALUE;
    }
    *set = nullptr;
    auto* list = new (std::nothrow) VRWTRVAttrList(true);
    if (list == nullptr) {
        return VRWTRVATTR_NO_MEMORY;
    }
    char** values = nullptr;
    // A missing source, interface or loader, a failed load and a null result all count as not
    // configured, which is success with an empty list.
    if (src == nullptr || src->config == nullptr || src->config->load_entry == nullptr ||
        !src->config->load_entry(src->source, src->stanza, src->qualifier, src->entry, &values,
                                 1) ||
        values == nullptr) {
        *set = list;  // not configured: no overrides
        return 0;
    }
    for (char** v = values; *v != nullptr; ++v) {
        VRWTRVAttr::Data* d = parse_value(*v, reserved);
        if (d == nullptr) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_ISV, VRW_SVC_ERROR, kMsgInvalidValue, "%s%s%s",
                    src->stanza != nullptr ? src->stanza : "", src->entry != nullptr ? src->entry : "",
                    *v);
            // Released only after the log call, because *v belongs to values.
            src->config->release_entry_data(values);
            delete list;
            return VRWTRVATTR_INVALID_VALUE;
        }
        list->append(d);
    }
    src->config->release_entry_data(values);
    *set = list;
    return 0;
}

uint32_t VRWTRVAttr_apply(const VRWTRVAttrList* set, trv_handle handle) {
    if (set == nullptr) {
        return 0;
    }
    for (auto* n = set->head(); n != nullptr; n = n->next) {
        const VRWTRVAttr::Data& d = *n->item;
        int attr = static_cast<int>(d.attribute);
        int rc;
        const char* call;
        // call records which toolkit function was chosen so that the log can name it; the
        // toolkit's own rc is logged as text and not returned.
        switch (d.type) {
            case VRWTRVAttr::ENUM:
                call = "trv_attribute_set_enum";
                rc = trv_attribute_set_enum(handle, attr, d.number);
                break;
            case VRWTRVAttr::STRING:
                call = "trv_attribute_set_buffer";
                rc = trv_attribute_set_buffer(handle, attr, d.text.c_str(),
                                              static_cast<int>(d.text.length()));
                break;
            default:
                call = "trv_attribute_set_numeric_value";
                rc = trv_attribute_set_numeric_value(handle, attr, d.number);
                break;
        }
        if (rc != 0) {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, VRW_SVC_ERROR, VRWTRVATTR_TOOLKIT_FAILURE, "%s%s",
                    call, trv_strerror(rc));
            return VRWTRVATTR_TOOLKIT_FAILURE;
        }
    }
    return 0;
}

uint32_t VRWTRVAttr_shutdown(VRWTRVAttrList** set) {
    if (set != nullptr) {
        delete *set;
        *set = nullptr;
    }
    return 0;
}

}  // extern "C"

std::string VRWTRVAttr_failure_text(int code, trv_handle environment) {
    // Has room for 8 digits and the terminator; a code of 10 becomes 0000000a.
    char number[16];
    std::snprintf(number, sizeof number, "%08x", static_cast<unsigned>(code));
    std::string text = std::string(trv_strerror(code)) + " (" + number + ")";
    const char* detail = trv_environment_error_detail(environment);
    // A null detail and an empty one both leave the message without the ": " part.
    if (detail != nullptr && *detail != '\0') {
        text += ": ";
        text += detail;
    }
    return text;
}
