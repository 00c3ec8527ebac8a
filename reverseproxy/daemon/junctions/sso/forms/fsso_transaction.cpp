// The string store and the clean-up of a forms single-sign-on exchange.
#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/junctions/sso/forms/fsso.h"

void* fsso_alloc(fsso_transaction* t, size_t size) {
    void* block = malloc(size != 0 ? size : 1);
    if (block != nullptr) {
        t->store.push_back(static_cast<char*>(block));
    }
    return block;
}

char* fsso_strdup(fsso_transaction* t, const char* text) {
    return fsso_strndup(t, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

char* fsso_strndup(fsso_transaction* t, const char* text, size_t n) {
    auto* copy = static_cast<char*>(fsso_alloc(t, n + 1));
    if (copy != nullptr) {
        memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

void fsso_transaction_cleanup(fsso_transaction** transaction) {
    if (transaction == nullptr || *transaction == nullptr) {
        return;
    }
    fsso_transaction* t = *transaction;
    if (t->vyqPassword != nullptr) {
        // The resource password does not outlive the exchange.
        volatile char* p = t->vyqPassword;
        while (*p != '\0') {
            *p++ = '\0';
        }
    }
    for (char* block : t->store) {
        free(block);
    }
    delete t;
    *transaction = nullptr;
}
