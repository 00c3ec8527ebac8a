#include "webplugin/core/sundry/azn_creds_util.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ksutil/uuid.h"
#include "platform/ksz/ksz.h"
#include "serviceability/nqs/nqs.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/sundry/registry_type.h"
#include "serviceability/base/svc_handles.h"

namespace {

constexpr char kMappedPrefix[] = "::ffff:";
constexpr int32_t kMappedPrefixLen = 7;

void gtw_azn_log_set_attr_status(azn_status_t status, const char* name) {
    if (status == 0) {
        return;
    }
    unsigned int major = 0;
    unsigned int minor = 0;
    char* text = nullptr;
    gtw_map_azn_status_bits(status, &major, &minor, &text);
    if (text != nullptr) {
        GTW_MSG_LOG(GTW_SVC_REQUEST, GTW_SEV_ERROR, 0x35F02319, name, text, major, minor);
        azn_release_string(&text);
    } else {
        GTW_MSG_LOG(GTW_SVC_REQUEST, GTW_SEV_ERROR, 0x35F0231A, name, major, minor);
    }
}

void setAttr(azn_creds_h_t creds, const char* name, const char* value) {
    gtw_azn_log_set_attr_status(azn_creds_set_attr_value_string(creds, 0, name, value), name);
}

// "0x" and eight upper-case hexadecimal digits.
std::string hex8(uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
    return text;
}

void appendText(GTWString& output, const char* text) {
    (void)output.append(text);
}

}  // namespace

bool gtw_strip_ipv4_mapped(const char*& text, int32_t& length) {
    if (length >= kMappedPrefixLen && strncasecmp(text, kMappedPrefix, kMappedPrefixLen) == 0) {
        text += kMappedPrefixLen;
        length -= kMappedPrefixLen;
    }
    return std::memchr(text, ':', static_cast<size_t>(length)) != nullptr;
}

int gtw_azn_creds_id_equal(azn_creds_h_t first, azn_creds_h_t second) {
    if (first == AZN_C_INVALID_HANDLE || second == AZN_C_INVALID_HANDLE) {
        return 0;
    }
    azn_string_t a = nullptr;
    azn_string_t b = nullptr;
    int equal = 0;
    if (azn_creds_get_attr_value_string(first, 0, azn_cred_principal_name, &a) == 0 &&
        a != nullptr &&
        azn_creds_get_attr_value_string(second, 0, azn_cred_principal_name, &b) == 0 &&
        b != nullptr) {
        equal = nqs_stricmp(gtwsvc_get_utf8_code_page(), gtwsvc_get_locale(), a, b) == 0;
    }
    azn_release_string(&a);
    azn_release_string(&b);
    return equal;
}

int gtw_is_uuid_group_member(const char* groupUuid, azn_creds_h_t creds) {
    GTW_ASSERT(creds != AZN_C_INVALID_HANDLE);
    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    if (azn_creds_get_attrlist_for_subject(creds, 0, &list) != 0) {
        return 0;
    }
    uint32_t count = 0;
    int member = 0;
    if (azn_attrlist_name_get_num(list, azn_cred_group_uuids, &count) == 0) {
        for (uint32_t i = 0; i < count && member == 0; ++i) {
            azn_string_t value = nullptr;
            if (azn_attrlist_get_entry_string_value(list, azn_cred_group_uuids, i, &value) == 0 &&
                value != nullptr && groupUuid != nullptr) {
                member = nqs_stricmp(gtwsvc_get_utf8_code_page(), gtwsvc_get_locale(), value,
                                     groupUuid) == 0;
            }
            azn_release_string(&value);
        }
    }
    azn_attrlist_delete(&list);
    return member;
}

int gtw_is_group_member(const char* groupName, azn_creds_h_t creds) {
    ks_uuid_t uuid{};
    if (util_lookup_group_uuid(groupName, &uuid, gtw_get_vr_domain_name(), gtw_kobr_handle()) !=
        0) {
        return 0;
    }
    char* text = nullptr;
    uint32_t status = 0;
    ks_uuid_to_string(&uuid, &text, &status);
    if (status != 0 || text == nullptr) {
        return 0;
    }
    int member = gtw_is_uuid_group_member(text, creds);
    ks_uuid_string_free(&text, &status);
    return member;
}

void gtw_azn_set_id_attrs(azn_authdefault2_t& record, uint32_t* addressBuffer,
                          GTWStringRef& address, GTWStringRef& familyText, int family,
                          bool ipv6Support, bool compatIpv4Support) {
    const char* text = address.getNullTermData();
    if (compatIpv4Support && family == 2 && addressBuffer != nullptr && text != nullptr) {
        *addressBuffer = 0;
        if (zinet_pton_7_0_0(2, text, addressBuffer) == 1) {
            if (record.ipaddr == 0) {
                record.ipaddr = ntohl(*addressBuffer);
            }
            if (ipv6Support && record.network_address_bin == nullptr) {
                record.network_address_bin = addressBuffer;
            }
        }
    }
    if (ipv6Support) {
        if (record.ip_family == nullptr) {
            record.ip_family = familyText.getNullTermData();
        }
        if (record.network_address == nullptr) {
            record.network_address = text;
        }
    }
}

int gtw_azn_clean_cred_ipaddr_attrs(const GTWStringRef& address, azn_creds_h_t creds,
                                    bool ipv6Support, bool compatIpv4Support) {
    const char* data = address.getData();
    int32_t length = address.getLen();
    if (length == 0) {
        return 0;
    }
    bool ipv6 = gtw_strip_ipv4_mapped(data, length);
    std::string text(data, static_cast<size_t>(length));
    const char* familyText = ipv6 ? "AF_INET6" : "AF_INET";
    int rc = 0;
    std::string binary;
    if (!ipv6) {
        if (!ipv6Support && !compatIpv4Support) {
            return 0;
        }
        uint32_t addr = 0;
        if (zinet_pton_7_0_0(2, text.c_str(), &addr) != 1) {
            GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, 0x35F0242C, text.c_str(), "unknown");
            rc = 0x35F02002;
        } else {
            const auto* b = reinterpret_cast<const unsigned char*>(&addr);
            if (compatIpv4Support) {
                uint32_t reversed = static_cast<uint32_t>(b[3]) << 24 |
                                    static_cast<uint32_t>(b[2]) << 16 |
                                    static_cast<uint32_t>(b[1]) << 8 | b[0];
                setAttr(creds, azn_cred_ip_address, hex8(reversed).c_str());
            }
            if (ipv6Support) {
                binary = hex8(ntohl(addr));
            }
        }
    }
    if (ipv6Support) {
        setAttr(creds, azn_cred_network_address_str, text.c_str());
        setAttr(creds, azn_cred_ip_family, familyText);
        if (!binary.empty()) {
            setAttr(creds, azn_cred_network_address_bin, binary.c_str());
        }
    }
    return rc;
}

int gtw_azn_update_cred_attrs(azn_creds_h_t creds, const char* qop, const char* browser,
                              const char* address, bool ipv6Support, bool compatIpv4Support) {
    int rc = gtw_azn_clean_cred_ipaddr_attrs(GTWStringRef(address != nullptr ? address : ""), creds,
                                             ipv6Support, compatIpv4Support);
    if (rc != 0) {
        return rc;
    }
    setAttr(creds, azn_cred_qop_info, qop != nullptr ? qop : "");
    setAttr(creds, azn_cred_browser_info, browser != nullptr ? browser : "");
    return 0;
}

void gtw_azn_attrs_dump(azn_attrlist_h_t list, const GTWStringRef& prefix, GTWString& output) {
    if (list == AZN_C_INVALID_HANDLE) {
        (void)output.append(prefix);
        appendText(output, "<null>");
        return;
    }
    azn_string_t* names = nullptr;
    if (azn_attrlist_get_names(list, &names) != 0) {
        (void)output.append(prefix);
        appendText(output, "<azn_attrlist_get_names failed>\n");
        return;
    }
    for (azn_string_t* n = names; n != nullptr && *n != nullptr; ++n) {
        const char* name = *n;
        uint32_t count = 0;
        if (azn_attrlist_name_get_num(list, name, &count) != 0) {
            (void)output.append(prefix);
            appendText(output, name);
            appendText(output, " = <azn_attrlist_name_get_num failed>\n");
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            (void)output.append(prefix);
            appendText(output, name);
            appendText(output, " = ");
            uint32_t type = 0;
            if (azn_attrlist_get_entry_type(list, name, i, &type) != 0) {
                appendText(output, "<azn_attrlist_get_entry_type failed>\n");
                continue;
            }
            char number[64];
            switch (type) {
                case 0:
                    appendText(output, "<none>\n");
                    break;
                case 1:
                case 4: {
                    azn_string_t value = nullptr;
                    if (azn_attrlist_get_entry_string_value(list, name, i, &value) != 0) {
                        appendText(output, "<azn_attrlist_get_entry_string_value failed>\n");
                    } else {
                        if (value != nullptr) {
                            appendText(output, value);
                        }
                        appendText(output, "\n");
                        azn_release_string(&value);
                    }
                    break;
                }
                case 2: {
                    azn_buffer_t buffer = nullptr;
                    if (azn_attrlist_get_entry_buffer_value(list, name, i, &buffer) != 0 ||
                        buffer == nullptr) {
                        appendText(output, "<azn_attrlist_get_entry_buffer_value failed>\n");
                    } else {
                        std::snprintf(
                            number, sizeof number, "buffer 0x%" PRIX32 " [length: %zu]\n",
                            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer->value)),
                            buffer->length);
                        appendText(output, number);
                        azn_release_buffer(&buffer);
                    }
                    break;
                }
                case 5: {
                    azn_ulong_t value = 0;
                    if (azn_attrlist_get_entry_ulong_value(list, name, i, &value) != 0) {
                        appendText(output, "<azn_attrlist_get_entry_ulong_value failed>\n");
                    } else {
                        std::snprintf(number, sizeof number, "%" PRIu32 "\n", value);
                        appendText(output, number);
                    }
                    break;
                }
                default:
                    std::snprintf(number, sizeof number, "<unknown entry type %" PRIu32 ">\n",
                                  type);
                    appendText(output, number);
                    break;
            }
        }
    }
    azn_release_strings(&names);
}
