// Helpers of the token tests: a shared key in the key table, attribute lists, and access to
// the envelope of a token text.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_asn.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/xmalloc.h"

namespace cdssotest {

inline const char kKeyName[] = "peer.example.com";
inline const std::string kKey = "0123456789abcdefFEDCBA98";

// Adds the test key once per process.
inline void add_test_key() {
    if (cdsso_keytab_search(kKeyName) != 0) {
        auto* k = static_cast<unsigned char*>(xmalloc(kKey.size()));
        std::memcpy(k, kKey.data(), kKey.size());
        cdsso_keytab_add_buffer(kKeyName, k, static_cast<uint32_t>(kKey.size()));
    }
}

// Releases a decoded record of a token type.
inline void release_record(uint32_t type, void* rec) {
    if (type == CDSSO_TOKEN_ECC) {
        auto* e = static_cast<cdsso_ecc_t*>(rec);
        cdsso_ecc_free(&e);
    } else if (type == CDSSO_TOKEN_VFT) {
        auto* v = static_cast<cdsso_vft_t*>(rec);
        cdsso_vft_free(&v);
    } else {
        auto* a = static_cast<cdsso_authtok_t*>(rec);
        cdsso_authtok_free(&a);
    }
}

// An attribute list: each entry a name and its values.
inline cdsso_attrlist_t* make_attrs(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
    auto* list = static_cast<cdsso_attrlist_t*>(xcalloc(1, sizeof(cdsso_attrlist_t)));
    list->count = attrs.size();
    if (attrs.empty()) {
        return list;
    }
    list->attrs = static_cast<cdsso_usr_attr_t**>(xcalloc(attrs.size(), sizeof(void*)));
    for (size_t i = 0; i < attrs.size(); ++i) {
        auto* a = static_cast<cdsso_usr_attr_t*>(xcalloc(1, sizeof(cdsso_usr_attr_t)));
        a->name = xstrdup(attrs[i].first.c_str());
        a->valueCount = attrs[i].second.size();
        if (a->valueCount > 0) {
            a->values = static_cast<char**>(xcalloc(a->valueCount, sizeof(char*)));
            for (size_t j = 0; j < a->valueCount; ++j) {
                a->values[j] = xstrdup(attrs[i].second[j].c_str());
            }
        }
        list->attrs[i] = a;
    }
    return list;
}

inline std::string text_of(const cdsso_attrlist_t* list) {
    std::string out;
    for (uint64_t i = 0; list != nullptr && i < list->count; ++i) {
        out += std::string(list->attrs[i]->name) + "=";
        for (uint64_t j = 0; j < list->attrs[i]->valueCount; ++j) {
            out += std::string(j > 0 ? "," : "") + list->attrs[i]->values[j];
        }
        out += ";";
    }
    return out;
}

// The bytes behind a token text (after "name=") in the standard alphabet.
inline std::string raw_of(const std::string& text) {
    size_t eq = text.find('=');
    std::string b64 = text.substr(eq + 1);
    unsigned char* raw = nullptr;
    uint32_t n = 0;
    base64_std_decode(b64.data(), static_cast<uint32_t>(b64.size()), &raw, &n);
    std::string out(reinterpret_cast<char*>(raw), n);
    std::free(raw);
    return out;
}

// A token text "name=" + base64 of raw bytes.
inline std::string text_from_raw(const std::string& name, const std::string& raw) {
    char* b64 = base64_std_encode(reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<uint32_t>(raw.size()));
    std::string out = name + "=" + b64;
    std::free(b64);
    return out;
}

}  // namespace cdssotest
