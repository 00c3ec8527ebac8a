// Shared pieces of the risk-based service: the number conversion, the attribute-list helpers
// over the runtime's lists, the per-decision data and the message printer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rba/plxs-eas/plxs_eas.h"
#include "serviceability/svc/ks_svc.h"

// The message text, and with it the number and types of the arguments, is chosen by id, so a
// caller must pass what that message expects. The flush makes the line visible at once, even when
// standard output is a file or a pipe.
void plxs_print_message(uint32_t id, ...) {
    va_list ap;
    va_start(ap, id);
    ks_vprintf(id, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Base 0 lets the text choose its notation: "16" and "0x10" both give 16, and a leading 0 means
// octal, so "010" gives 8. A number too large for unsigned long throws ParseException. Null is
// read like an empty text.
uint32_t plxs_strtoul(const char* text) {
    if (text == nullptr) {
        text = "";
    }
    // strtoul reports a failure through errno but does not clear it on success, so an older error
    // would otherwise look like a failed conversion.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0) {
        static constexpr char kFormat[] =
            "Problem converting string to unsigned long using strtoul. String was %s, errno is %d";
        PLXS_TRACE(9, kFormat, text, errno);
        throw ParseException(kFormat);
    }
    // Trailing characters are traced and otherwise ignored: "12abc" gives 12.
    if (end != nullptr && *end != '\0') {
        PLXS_TRACE(9,
                   "Problem converting entire string to unsigned long using strtoul. String was %s",
                   text);
    }
    return static_cast<uint32_t>(v);
}

// Answers 0 with the first value in out, 1 when the name lookup fails, 2 when the name has no
// values and 3 when the first value cannot be read as a string. In the failing cases out keeps its
// old content.
int getAttrlistFirstValue(azn_attrlist_h_t list, const char* key, std::string* out) {
    uint32_t count = 0;
    azn_status_t st = azn_attrlist_name_get_num(list, key, &count);
    if (st != 0) {
        PLXS_TRACE(9, "%s: Failed[%lu] to find key[%s] in the attrlist", "getAttrlistFirstValue",
                   static_cast<unsigned long>(st), key);
        return 1;
    }
    if (count == 0) {
        PLXS_TRACE(9, "%s: No values found for input key in the attrlist", "getAttrlistFirstValue");
        return 2;
    }
    azn_string_t value = nullptr;
    st = azn_attrlist_get_entry_string_value(list, key, 0, &value);
    if (st != 0 || value == nullptr) {
        PLXS_TRACE(1, "%s: Failed[%lu] to get 0th value for this key[%s] in the attrlist",
                   "getAttrlistFirstValue", static_cast<unsigned long>(st), key);
        return 3;
    }
    *out = value;
    // The text belongs to the runtime's allocation, so it is released after the copy into out has
    // been made.
    azn_release_string(&value);
    return 0;
}

void trc_azn_attr_list(const char* label, azn_attrlist_h_t list) {
    // The dump asks the runtime for each name and value, so this work is skipped unless the trace
    // level that prints it is on.
    if (!plxs_trace_on(9)) {
        return;
    }
    azn_string_t* names = nullptr;
    if (azn_attrlist_get_names(list, &names) != 0) {
        PLXS_TRACE(5, "Could not dump the [%s] attributes.", label);
        return;
    }
    std::string line = std::string("attributeList [") + label + "]:";
    int written = 0;
    for (azn_string_t* n = names; n != nullptr && *n != nullptr; ++n) {
        uint32_t count = 0;
        if (azn_attrlist_name_get_num(list, *n, &count) != 0) {
            PLXS_TRACE(5, "Could not dump the attribute [%s].", *n);
            continue;
        }
        line += *n;
        line += "=[";
        // A value that cannot be read as a string is left out of the line, but its attribute still
        // counts in the total.
        for (uint32_t i = 0; i < count; ++i) {
            azn_string_t v = nullptr;
            if (azn_attrlist_get_entry_string_value(list, *n, i, &v) != 0) {
                PLXS_TRACE(5, "Could not dump the attribute [%s] value %d.", *n,
                           static_cast<int>(i));
                continue;
            }
            line += "[";
            line += v != nullptr ? v : "<not available>";
            line += "]";
            azn_release_string(&v);
        }
        line += "] ";
        ++written;
    }
    azn_release_strings(&names);
    PLXS_TRACE(9, "%s", line.c_str());
    PLXS_TRACE(9, "The total number of [%s] attributes is %d.", label, written);
}

// Passes on the runtime's full status, unlike createData, which reduces it to the major code.
azn_status_t rba_retrieve_kqcred_attrs(azn_attrlist_h_t* list, azn_creds_h_t creds) {
    azn_status_t st = azn_attrlist_create(list);
    if (st != 0) {
        PLXS_TRACE(5, "Could not create a credential attribute list.");
        return st;
    }
    // The runtime hands out a new list; the empty one made above goes.
    azn_attrlist_h_t filled = AZN_C_INVALID_HANDLE;
    st = azn_creds_get_attrlist_for_subject(creds, 0, &filled);
    if (st != 0) {
        PLXS_TRACE(5, "Could not retrieve credentials attribute list.");
        azn_attrlist_delete(list);
        return st;
    }
    azn_attrlist_delete(list);
    *list = filled;
    trc_azn_attr_list("creds_attrlist", *list);
    return 0;
}

// Frees what EvaluateXACML builds: the strings and the array with free, the struct with delete.
// The caller's pointer is set to null at the end, so a second call on the same pointer does
// nothing.
void plxs_eas_cleanup(PLXSAnyContent** content) {
    if (content == nullptr || *content == nullptr) {
        return;
    }
    if ((*content)->_array != nullptr) {
        for (int i = 0; i < (*content)->_size; ++i) {
            free((*content)->_array[i]);
        }
        free((*content)->_array);
    }
    delete *content;
    *content = nullptr;
}

// ---- PLXSData -------------------------------------------------------------------------------

uint32_t PLXSData::createData(azn_attrlist_h_t list, PLXSPairs* target, bool headerNames) {
    // Adds one pair per string value to target, so an attribute with two values gives two pairs of
    // the same name in the order of the list. The result is the major code of a failed name or
    // count lookup; a single unreadable value is reported and skipped without changing it.
    PLXS_TRACE(6, "Enter %s", "PLXSData::createData");
    azn_string_t* names = nullptr;
    azn_status_t st = azn_attrlist_get_names(list, &names);
    if (st != 0) {
        return azn_error_major(st);
    }
    uint32_t result = 0;
    for (azn_string_t* n = names; n != nullptr && *n != nullptr; ++n) {
        PLXS_TRACE(9, "azn_attr_name = %s", *n);
        // The runtime's own attributes are no request values: the POP's, the request's full
        // URL that a runtime with rules on demand adds to every context, and the marker of the
        // native pass.
        if (strcmp(*n, AZN_EAS_POP_ATTRS_ATTRIBUTE) == 0 ||
            strcmp(*n, AZN_EAS_POP_ATTACHMENT_ATTRIBUTE) == 0 ||
            strcmp(*n, azn_dynadi_target_url) == 0 || strcmp(*n, PLXS_CALLER_MARKER) == 0) {
            continue;
        }
        // Captures the loop variable by reference, so the message names the attribute being read
        // at the time of the call.
        auto report = [&](azn_status_t s) {
            azn_string_t text = nullptr;
            azn_error_get_string(s, &text);
            plxs_print_message(PLXS_MSG_CRED_ATTR, *n, text != nullptr ? text : "",
                               azn_error_major(s), azn_error_minor(s));
            azn_release_string(&text);
        };
        uint32_t count = 0;
        st = azn_attrlist_name_get_num(list, *n, &count);
        if (st != 0) {
            report(st);
            result = azn_error_major(st);
            // Leaves through the common end, where names is released; pairs added so far stay in
            // target.
            break;
        }
        for (uint32_t i = 0; i < count; ++i) {
            azn_string_t v = nullptr;
            st = azn_attrlist_get_entry_string_value(list, *n, i, &v);
            if (st != 0 || v == nullptr) {
                // A value of another type (a number, a buffer) is no text to send.
                if (st != 0) {
                    report(st);
                }
                continue;
            }
            std::string name = *n;
            // Context attributes are renamed to the request names the configuration maps them to,
            // and an unmapped name ends in an exception. The lookup sits inside the value loop, so
            // an attribute without string values needs no mapping.
            if (headerNames) {
                const PLXSConfig* cfg = plxs_config();
                if (cfg == nullptr) {
                    azn_release_string(&v);
                    azn_release_strings(&names);
                    throw HeaderNameMissingException("no configuration");
                }
                try {
                    name = cfg->getHeaderName(name);
                } catch (...) {
                    // Both strings are plain runtime allocations that no destructor frees, so they
                    // must be released before the exception goes on.
                    azn_release_string(&v);
                    azn_release_strings(&names);
                    throw;
                }
            }
            target->emplace_back(name, v);
            PLXS_TRACE(9, "Just pushed back data item named %s with value %s:", name.c_str(), v);
            azn_release_string(&v);
        }
    }
    azn_release_strings(&names);
    PLXS_TRACE(6, "Exit %s (0x%lx)", "PLXSData::createData", static_cast<unsigned long>(result));
    return result;
}

void PLXSData::loadData(azn_attrlist_h_t creds, azn_attrlist_h_t appContext) {
    // The application context is optional and is read first, so a name without a mapping throws
    // before the credentials are touched. Credential attributes keep their own names.
    if (appContext != AZN_C_INVALID_HANDLE) {
        createData(appContext, &context_, true);
    }
    createData(creds, &creds_, false);
}
