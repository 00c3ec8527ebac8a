#include "webplugin/core/sundry/authn_status_map.h"

#include "serviceability/svc/ks_svc.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"

namespace {

constexpr uint32_t kAuthnFailed = 0x35F02183;
constexpr uint32_t kPasswordExpired = 0x35F02187;
constexpr uint32_t kAccountLocked = 0x35F02188;
constexpr uint32_t kLockedOut = 0x35F021BE;
constexpr uint32_t kNotAvailable = 0x35F02002;
constexpr uint32_t kSpnegoTrigger = 0x35F02385;
constexpr uint32_t kAuthnSystemFailure = 0x35F02016;
constexpr uint32_t kUnmapped = 0xFFFFFFFF;

struct CodeRow {
    uint32_t code;
    uint32_t result;
};

// Codes of a non-zero minor status.
constexpr CodeRow kMinorTable[] = {
    {0x1005B304, kAuthnFailed},       {0x1005B308, kAuthnFailed},
    {0x1005B548, kAuthnFailed},       {0x1005B54B, kAuthnFailed},
    {0x1005B54F, kAuthnFailed},       {0x1005B550, kAuthnFailed},
    {0x1005B5DE, kAuthnFailed},       {0x132120CA, kAuthnFailed},
    {0x14C01422, kAuthnFailed},       {0x14C0142B, kAuthnFailed},
    {0x14C0142C, kAuthnFailed},       {0x1005B54A, kPasswordExpired},
    {0x1005B30A, kAccountLocked},     {0x1005B554, kAccountLocked},
    {0x1005B55F, kAccountLocked},     {0x1005B556, kLockedOut},
    {0x1005B55E, kLockedOut},         {0x132120E9, kLockedOut},
    {0x132120EA, kLockedOut},         {0x13212135, kLockedOut},
    {kAuthnFailed, kAuthnFailed},     {kPasswordExpired, kPasswordExpired},
    {kAccountLocked, kAccountLocked}, {kLockedOut, kLockedOut},
};

// Codes of a major status whose minor status is 0.
constexpr CodeRow kMajorTable[] = {
    {0x132120C8, kAuthnFailed},       {0x132120C9, kAuthnFailed},
    {0x132120CA, kAuthnFailed},       {0x14C01422, kAuthnFailed},
    {0x14C0142B, kAuthnFailed},       {0x14C0142C, kAuthnFailed},
    {0x132120CB, kLockedOut},         {0x132120E9, kLockedOut},
    {0x132120EA, kLockedOut},         {0x13212132, kLockedOut},
    {0x13212135, kLockedOut},         {0x132120CC, kPasswordExpired},
    {0x132120CD, kAccountLocked},     {0x132120D0, kAccountLocked},
    {0x132120D1, kNotAvailable},      {0x132120DC, kSpnegoTrigger},
    {kAuthnFailed, kAuthnFailed},     {kPasswordExpired, kPasswordExpired},
    {kAccountLocked, kAccountLocked}, {kLockedOut, kLockedOut},
};

template <size_t N>
uint32_t lookup(const CodeRow (&table)[N], unsigned long code) {
    for (const auto& row : table) {
        if (row.code == code) {
            return row.result;
        }
    }
    return kUnmapped;
}

}  // namespace

int GTWAuthnStatusMap::initialize(bool passThru) {
    m_passThru = passThru;
    m_initialized = true;
    return 0;
}

int GTWAuthnStatusMap::mapStatus(unsigned long major, unsigned long minor) const {
    GTW_ASSERT(m_initialized);
    unsigned long code;
    uint32_t result;
    if (minor != 0) {
        code = minor;
        result = lookup(kMinorTable, minor);
    } else if (major == 0) {
        return 0;
    } else {
        code = major;
        result = lookup(kMajorTable, major);
    }
    if (result != kUnmapped) {
        return static_cast<int>(result);
    }
    if (m_passThru) {
        return static_cast<int>(code);
    }
    return gtw_log_authn_failure(static_cast<uint32_t>(major), code);
}

std::string gtw_status_text(uint32_t code) {
    char text[1024] = "";
    int st = 0;
    ks_error_inq_text_utf8(code, text, &st);
    return text;
}

int gtw_log_authn_failure(uint32_t textCode, unsigned long code) {
    GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02017, gtw_status_text(textCode).c_str(), code);
    return static_cast<int>(kAuthnSystemFailure);
}

int gtw_map_azn_status_bits(azn_status_t status, unsigned int* major, unsigned int* minor,
                            char** errorText) {
    unsigned int maj = azn_error_major(status);
    unsigned int min = azn_error_minor(status);
    if (major != nullptr) {
        *major = maj;
    }
    if (minor != nullptr) {
        *minor = min;
    }
    if (errorText != nullptr && azn_error_get_string(status, errorText) != 0) {
        *errorText = nullptr;
    }
    if (maj == 0) {
        return 0;
    }
    if (maj == 1 && min != 0) {
        return static_cast<int>(min);
    }
    if (maj == 36) {
        return 0x35F02010;
    }
    if (errorText == nullptr) {
        azn_string_t text = nullptr;
        if (azn_error_get_string(status, &text) == 0 && text != nullptr) {
            GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02014, text, maj, min);
            azn_release_string(&text);
        } else {
            GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02015, maj, min);
        }
    }
    return 0x35F02013;
}

int gtw_map_azn_status(azn_status_t status) {
    return gtw_map_azn_status_bits(status, nullptr, nullptr, nullptr);
}

int gtw_map_zorb_status(int status) {
    static constexpr uint32_t kTable[] = {
        0,          0x35F0219E, 0x35F0219F, 0x35F021A0, 0x35F021A1, 0x35F021A2, 0x35F021A3,
        0x35F021A4, 0x35F021A5, 0x35F021A6, 0x35F0200C, 0x35F021A7, 0x35F021A8,
    };
    if (status >= 0 && status < static_cast<int>(sizeof kTable / sizeof kTable[0])) {
        return static_cast<int>(kTable[status]);
    }
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F021A9, status);
    return 0x35F021A2;
}

int gtw_map_cdsso_error(int error) {
    switch (error) {
        case 0:
            return 0;
        case 1:
            return 0x35F022C8;
        case 4:
        case 5:
        case 6:
            return 0x35F022C3;
        case 7:
        case 8:
        case 9:
            return 0x35F022C2;
        case 12:
            return 0x35F022CE;
        case 13:
            return 0x35F022EF;
        default:
            GTW_MSG_LOG(GTW_SVC_CDSSO, GTW_SEV_ERROR, 0x35F022C1, static_cast<unsigned int>(error));
            return 0x35F022C0;
    }
}
