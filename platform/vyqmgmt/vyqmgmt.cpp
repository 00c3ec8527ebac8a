// The global sign-on calls over the process's registry.
#include "platform/vyqmgmt/vyqmgmt.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksira/registry.h"

struct vyq_handle_s {
    std::string domain;
    uint64_t generation;  // the registry's connection when the handle was opened
};

namespace {

int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// The user name of "cn=<user>,<user DN>": the text between "cn=" and the first unescaped ",",
// its RFC 4514 escapes ("\," and "\2C" alike) decoded.
bool user_of_key(const char* key, std::string* user) {
    if (key == nullptr || strncasecmp(key, "cn=", 3) != 0) {
        return false;
    }
    user->clear();
    for (const char* p = key + 3; *p != '\0'; ++p) {
        if (*p == '\\' && hex_digit(p[1]) >= 0 && hex_digit(p[2]) >= 0) {
            user->push_back(static_cast<char>(hex_digit(p[1]) * 16 + hex_digit(p[2])));
            p += 2;
        } else if (*p == '\\' && p[1] != '\0') {
            user->push_back(*++p);
        } else if (*p == ',') {
            return !user->empty();
        } else {
            user->push_back(*p);
        }
    }
    return !user->empty();
}

}  // namespace

extern "C" {

int Vyq_open_sec_domain(void*, const char*, const char*, const char*, const char*, const char*,
                        const char*, const char*, const char*, const char* domain,
                        Vyq_handle* handle, int) {
    if (handle == nullptr) {
        return VYQ_E_BAD_ARGUMENT;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        *handle = nullptr;
        return VYQ_E_STALE;
    }
    *handle = new (std::nothrow)
        vyq_handle_s{domain != nullptr ? domain : "Default", reg->connection_generation()};
    return *handle != nullptr ? VYQ_S_OK : VYQ_E_NO_MEMORY;
}

int Vyq_getCredential(Vyq_handle handle, const char* user_key, const Vyq_cred_request_t* request,
                      Vyq_cred_result_t* result) {
    if (handle == nullptr || request == nullptr || request->resource == nullptr ||
        result == nullptr) {
        return VYQ_E_BAD_ARGUMENT;
    }
    result->id = nullptr;
    result->password = nullptr;
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return VYQ_E_STALE;
    }
    std::string user;
    ksreg::User u;
    if (!user_of_key(user_key, &user)) {
        return VYQ_E_NO_USER_DATA;
    }
    uint32_t st = reg->find_user(user, &u);
    std::string id;
    std::string pw;
    std::string resource = request->resource;
    if (st == ksreg::REG_OK) {
        st = reg->get_rescred(u.name, "r:" + resource, &id, &pw);
        if (st == ksreg::REG_NO_SUCH_OBJECT) {
            st = reg->get_rescred(u.name, "g:" + resource, &id, &pw);
        }
    }
    // An answer over a connection made after the handle was opened: the handle is stale.
    const bool stale = reg->connection_generation() != handle->generation;
    if (st != ksreg::REG_OK || stale) {
        explicit_bzero(pw.data(), pw.size());
        if (stale || st == ksreg::REG_SERVER_DOWN) {
            return VYQ_E_STALE;
        }
        if (st == ksreg::REG_NO_SUCH_OBJECT) {
            // A user without any credential has no data in the store at all.
            bool any = false;
            return u.name.empty() || (reg->has_rescreds(u.name, &any) == ksreg::REG_OK && !any)
                       ? VYQ_E_NO_USER_DATA
                       : VYQ_E_NO_CREDENTIAL;
        }
        return VYQ_E_REGISTRY;
    }
    result->id = strdup(id.c_str());
    result->password = strdup(pw.c_str());
    explicit_bzero(pw.data(), pw.size());
    if (result->id == nullptr || result->password == nullptr) {
        std::free(result->id);
        std::free(result->password);
        result->id = result->password = nullptr;
        return VYQ_E_NO_MEMORY;
    }
    return VYQ_S_OK;
}

void Vyq_memfree(void* p) { std::free(p); }

int Vyq_close(Vyq_handle handle, int) {
    delete handle;
    return VYQ_S_OK;
}

}  // extern "C"
