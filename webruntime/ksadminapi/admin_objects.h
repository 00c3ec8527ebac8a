// Inside the policy administration API: the context record and the helpers that hand out
// responses and blocks, shared by the API's source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "webruntime/ksadminapi/ksadminapi.h"

struct kqadmin_context_s {
    bool open;
    char name[32];
    // A login context's user, groups, password and domain (the password goes to the servers
    // on which the context runs tasks); null in the local context.
    std::string* user;
    std::vector<std::string>* groups;
    std::string* password;
    std::string* domain;
};

// A new response (null when out of memory) with one message when text is given.
kqadmin_response kqadmin_make_response(int ok, uint32_t code = 0, const char* text = nullptr);
// Fills *resp (when given) with a new response and returns ok.
int kqadmin_answer(kqadmin_response* resp, int ok, uint32_t code = 0, const char* text = nullptr);
void kqadmin_add_message(kqadmin_response resp, uint32_t code, const char* text);
// Sets the reason of a response (null is ignored): 1 for an object that exists already.
void kqadmin_set_reason(kqadmin_response resp, int reason);
// Blocks freed with kqadmin_free.
char* kqadmin_block_strdup(const char* text);
void* kqadmin_block_alloc(size_t size);
// An array of copies of the texts for *count and *texts (null when empty); false when out of
// memory.
bool kqadmin_hand_out(const std::vector<std::string>& texts, uint32_t* count, char*** out);

// Whether a login context's user may change what the management object guards ("m" on it);
// otherwise the answer says why not.
bool kqadmin_may_manage(kqadmin_context ctx, const char* object, kqadmin_response* resp);
// The answer for a registry status: success, KQADMIN_E_NO_SERVER when the registry cannot
// be reached, else KQADMIN_E_REGISTRY.
int kqadmin_registry_answer(uint32_t st, kqadmin_response* resp);
// True (and the answer KQADMIN_E_NO_SERVER) when the policy server is taken to be down
// (see seam.h).
bool kqadmin_unreachable(kqadmin_response* resp);
