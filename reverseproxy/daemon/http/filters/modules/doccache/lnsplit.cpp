#include "reverseproxy/daemon/http/filters/modules/doccache/lnsplit.h"

#include <cstdint>

#include "reverseproxy/daemon/http/protocol/http_header_set.h"

namespace {

constexpr uint32_t kBadHeader = 0x38cf07a0;

bool trimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && trimmed(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && trimmed(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Only a is folded to lower case, so b must already be lower case: ("No-Cache", "no-cache")
// matches, the reverse order does not.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

// Walks the name=value items of one header's lists.
void each_item(const char* value,
               const std::function<void(std::string_view, std::string_view, bool)>& fn) {
    if (value == nullptr) {
        return;
    }
    lnsplit_list(value, [&](std::string_view item) {
        std::string_view name;
        std::string_view v;
        bool has = false;
        lnsplit_name_value(item, &name, &v, &has);
        fn(name, v, has);
    });
}

}  // namespace

void lnsplit_list(std::string_view text, const std::function<void(std::string_view)>& fn) {
    for (;;) {
        // With no comma left, substr(0, npos) takes the whole rest. "a, b," gives "a", "b" and an
        // empty element; an empty text gives one empty element.
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        fn(item);
        if (comma == std::string_view::npos) {
            return;
        }
        text.remove_prefix(comma + 1);
    }
}

void lnsplit_name_value(std::string_view item, std::string_view* name, std::string_view* value,
                        bool* hasValue) {
    // A later '=' stays in the value: "a=b=c" gives "a" and "b=c".
    size_t eq = item.find('=');
    *hasValue = eq != std::string_view::npos;
    *name = trim(item.substr(0, eq));
    *value = *hasValue ? trim(item.substr(eq + 1)) : std::string_view();
}

bool lnsplit_number(std::string_view text, int32_t* value) {
    if (text.empty()) {
        return false;
    }
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // Once v reaches INT32_MAX it stops growing, so int64_t cannot overflow however long the
        // text is: the largest v still multiplied is 2147483646, giving at most 21474836469. The
        // loop goes on because a later non-digit must still make the text invalid.
        if (v < INT32_MAX) {
            v = v * 10 + (c - '0');
        }
    }
    *value = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    return true;
}

// Fields that no header mentions keep what the caller put in out, so it should start from its
// defaults. Of repeated max-age items the last wins.
void cache_read_request_directives(const HTTPHeaderSet& headers, cache_request_directives* out) {
    each_item(headers.get("pragma"), [&](std::string_view name, std::string_view, bool) {
        if (equal_nocase(name, "no-cache")) {
            out->lookup = false;
        }
    });
    each_item(headers.get("cache-control"), [&](std::string_view name, std::string_view value,
                                                bool has) {
        if (equal_nocase(name, "no-cache")) {
            out->lookup = false;
        } else if (equal_nocase(name, "no-store")) {
            out->lookup = false;
            out->store = false;
        } else if (equal_nocase(name, "max-age") || equal_nocase(name, "min-fresh")) {
            // A directive without a value asks nothing; a value that is no number reads 0.
            if (!has) {
                return;
            }
            int32_t n = 0;
            if (!lnsplit_number(value, &n)) {
                n = 0;
            }
            (equal_nocase(name, "max-age") ? out->max_age : out->min_fresh) = n;
        }
    });
    if (headers.get("range") != nullptr) {
        out->lookup = false;
    }
}

uint32_t cache_read_response_directives(const HTTPHeaderSet& headers,
                                        cache_response_directives* out) {
    each_item(headers.get("pragma"), [&](std::string_view name, std::string_view, bool) {
        if (out->give_up == nullptr && equal_nocase(name, "no-cache")) {
            out->give_up = "pragma: no-cache";
        }
    });
    uint32_t status = 0;
    each_item(headers.get("cache-control"), [&](std::string_view name, std::string_view value,
                                                bool) {
        if (equal_nocase(name, "max-age") || equal_nocase(name, "s-maxage")) {
            int32_t n = 0;
            // A missing value is an empty text here and fails too. The return ends only this item:
            // "max-age=x, private" still sets give_up.
            if (!lnsplit_number(value, &n)) {
                status = kBadHeader;
                return;
            }
            (equal_nocase(name, "max-age") ? out->max_age : out->s_maxage) = n;
            return;
        }
        static const char* const kRefusing[] = {"no-cache", "no-store", "must-revalidate",
                                                "proxy-revalidate", "private"};
        for (const char* r : kRefusing) {
            // Only the name is compared, so private="x" refuses as well. r points to a string
            // literal, so give_up stays valid after the call.
            if (equal_nocase(name, r)) {
                if (out->give_up == nullptr) {
                    out->give_up = r;
                }
                return;
            }
        }
        if (equal_nocase(name, "public")) {
            out->is_public = true;
        }
    });
    return status;
}
