// Status-code layout (facility, radix-40 component, number), catalogue file
// names of codes and the error texts of status codes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

namespace {

const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz_0123456789-+@";

bool second_layout(error_status_t code) {
    unsigned f = code >> 28;
    return f == 4 || f == 5;
}

std::string hex8(error_status_t code) {
    char b[16];
    snprintf(b, sizeof b, "%8.8lx", static_cast<unsigned long>(code));
    return b;
}

void copy_out(const std::string& text, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

std::string error_text(error_status_t code, bool utf8, int* status) {
    if (status)
        *status = -1;
    if (code == 0)
        code = ks_s_msg_ok_text;
    if (second_layout(code)) {
        error_status_t st;
        ks_msg_cat_handle* h = ks_msg_cat_open(code, &st);
        std::string out;
        bool ok = false;
        if (h) {
            const char* text = ks_msg_cat_get_msg(h, code, &st);
            if (text) {
                out = text;
                error_status_t first = (code & ~0x3FFFu) | 1u;
                const char* t1 = ks_msg_cat_get_msg(h, first, &st);
                if (t1) {
                    out += " (";
                    out += t1;
                    out += ")";
                    ok = true;
                }
            }
            ks_msg_cat_close(h, &st);
        }
        if (ok) {
            if (status)
                *status = 0;
            return out;
        }
        return "status 0x" + hex8(code);
    }
    std::string fac = ks_svc_facility_name(code);
    if (utf8 && fac == "dce")
        fac = "ks";
    char comp[4];
    ks_svc_component_name(code, comp);
    error_status_t st = 0;
    char* text = utf8 ? ks_msg_get_msg_utf8(code, &st) : ks_msg_get_msg(code, &st);
    std::string out;
    if (text && st == 0) {
        out = std::string(text) + " (" + fac + " / " + comp + ")";
        if (status)
            *status = 0;
    } else {
        out = "status 0x" + hex8(code) + " (" + fac + " / " + comp + ")";
    }
    free(text);
    return out;
}

// Longest text the unbounded forms write, NUL included.
constexpr size_t kUnboundedMax = 1024;

}  // namespace

extern "C" {

const char* ks_svc_facility_name(error_status_t code) {
    switch (code >> 28) {
        case 1:
            return "dce";
        case 2:
            return "dfs";
        case 3:
            return "ks";
        default:
            return "???";
    }
}

void ks_svc_component_name(error_status_t code, char out[4]) {
    unsigned v = (code >> 12) & 0xFFFF;
    if (v >= 64000) {
        out[0] = '\0';
        return;
    }
    out[0] = kAlphabet[v / 1600];
    out[1] = kAlphabet[(v / 40) % 40];
    out[2] = kAlphabet[v % 40];
    out[3] = '\0';
}

void ks_svc_cat_file_name(error_status_t code, char name[32], char* alt, uint32_t* mask) {
    if (second_layout(code)) {
        snprintf(name, 32, "dce%6.6lx.cat", static_cast<unsigned long>(code >> 14));
        if (alt)
            alt[0] = '\0';
        if (mask)
            *mask = 0x3FFF;
        return;
    }
    char comp[4];
    ks_svc_component_name(code, comp);
    const char* fac = ks_svc_facility_name(code);
    if (strcmp(fac, "dce") == 0) {
        snprintf(name, 32, "ksb%s.cat", comp);
        if (alt)
            snprintf(alt, 32, "dce%s.cat", comp);
    } else {
        snprintf(name, 32, "%s%s.cat", fac, comp);
        if (alt)
            alt[0] = '\0';
    }
    if (mask)
        *mask = 0xFFF;
}

void ks_error_inq_text_n(error_status_t code, char* buffer, size_t size, int* status) {
    copy_out(error_text(code, false, status), buffer, size);
}

void ks_error_inq_text_utf8_n(error_status_t code, char* buffer, size_t size, int* status) {
    copy_out(error_text(code, true, status), buffer, size);
}

void ks_error_inq_text(error_status_t code, char* buffer, int* status) {
    ks_error_inq_text_n(code, buffer, kUnboundedMax, status);
}

void ks_error_inq_text_utf8(error_status_t code, char* buffer, int* status) {
    ks_error_inq_text_utf8_n(code, buffer, kUnboundedMax, status);
}

}  // extern "C"

namespace ks_svc_internal {

std::string catalogue_name_for_xml(uint32_t id) {
    char name[32];
    ks_svc_cat_file_name(id, name, nullptr, nullptr);
    return name;
}

}  // namespace ks_svc_internal
