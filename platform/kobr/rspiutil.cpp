#include "platform/kobr/rspiutil.h"

#include <cstdlib>
#include <cstring>

extern "C" {

void* rspi_alloc(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }

char* rspi_strdup(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

void rspi_free(void* p) { std::free(p); }

rspi_user* rspi_alloc_user(void) { return static_cast<rspi_user*>(rspi_alloc(sizeof(rspi_user))); }

rspi_authndata* rspi_alloc_authndata(void) {
    return static_cast<rspi_authndata*>(rspi_alloc(sizeof(rspi_authndata)));
}

void rspi_free_user(rspi_user* user) {
    if (user == nullptr) {
        return;
    }
    if (user->authn != nullptr) {
        if (user->authn->data != nullptr) {
            explicit_bzero(user->authn->data, std::strlen(user->authn->data));
            std::free(user->authn->data);
        }
        std::free(user->authn);
    }
    std::free(user->name);
    std::free(user->dn);
    std::free(user);
}
}
