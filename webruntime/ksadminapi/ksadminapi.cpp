/*
 * Implements the C calls of the administration API on top of the access policy and the user
 * registry. A caller makes a local or a login context, passes it to the other calls, then closes
 * it and frees it. A call checks its context and arguments, does its work and returns success or
 * failure, with the details in an optional response that the caller frees. Group changes pass
 * through one gate that checks the name, the user's right and the registry, and the registry's
 * status is then turned into an answer. A process-wide countdown can make the policy server appear
 * to be down.
 */
#include "webruntime/ksadminapi/ksadminapi.h"

#include <openssl/crypto.h>

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webruntime/ksadminapi/admin_objects.h"
#include "webruntime/ksadminapi/seam.h"
#include "platform/ksauthzn/policy_store.h"
#include "platform/ksira/registry.h"
#include "platform/ksz/secret.h"
#include "webruntime/webcore/stanza.h"

// Every object handed out carries a header that says how to free it.
namespace {

// The values count up from the first, so kContext is 0x6B710002 and kAccess 0x6B710004. A new kind
// whose object owns further memory also needs its own branch in kqadmin_free.
enum class Kind : uint32_t { kBlock = 0x6B710001, kContext, kResponse, kAccess };

// The alignment pads the header to 16 bytes, so the object behind it is as well aligned as the
// block from calloc, up to 16 bytes.
struct alignas(16) Header {
    Kind kind;
};

// Returns the address just behind the header. The zeroed memory is relied on: a local context's
// pointers and a new response's reason are never set explicitly.
void* api_alloc(Kind kind, size_t size) {
    auto* h = static_cast<Header*>(calloc(1, sizeof(Header) + size));
    if (h == nullptr) {
        return nullptr;
    }
    h->kind = kind;
    return h + 1;
}

// Valid only for a pointer that api_alloc returned; for any other address it would read memory in
// front of a foreign object.
Header* header_of(void* object) {
    return static_cast<Header*>(object) - 1;
}

char* api_strdup(const char* text) {
    // The extra byte copies the terminator too: "local" takes 6 bytes behind the header. The text
    // must not be null.
    size_t n = strlen(text) + 1;
    auto* p = static_cast<char*>(api_alloc(Kind::kBlock, n));
    if (p != nullptr) {
        memcpy(p, text, n);
    }
    return p;
}

}  // namespace

struct kqadmin_message {
    uint32_t code;
    std::string text;
};

// The sense is inverted: 0 means permitted and 1 means not permitted.
struct kqadmin_access_outdata_s {
    int not_permitted;
};

// The messages are held by pointer because the record comes from calloc and no constructor runs on
// it; a vector stored directly would never be initialised.
struct kqadmin_response_s {
    int ok;
    int reason;
    std::vector<kqadmin_message>* messages;
};

kqadmin_response kqadmin_make_response(int ok, uint32_t code, const char* text) {
    auto* r = static_cast<kqadmin_response>(api_alloc(Kind::kResponse, sizeof(kqadmin_response_s)));
    if (r == nullptr) {
        return nullptr;
    }
    r->ok = ok;
    // Made even when there is no text, so the readers need to check only the response for null,
    // not the list.
    r->messages = new std::vector<kqadmin_message>;
    if (text != nullptr) {
        r->messages->push_back({code, text});
    }
    return r;
}

// Returning ok lets callers answer and return in one statement, and the result stands even if no
// response could be allocated. An earlier response in *resp is overwritten without being freed, so
// a call should answer once.
int kqadmin_answer(kqadmin_response* resp, int ok, uint32_t code, const char* text) {
    if (resp != nullptr) {
        *resp = kqadmin_make_response(ok, code, text);
    }
    return ok;
}

void kqadmin_add_message(kqadmin_response resp, uint32_t code, const char* text) {
    if (resp != nullptr) {
        resp->messages->push_back({code, text});
    }
}

void kqadmin_set_reason(kqadmin_response resp, int reason) {
    if (resp != nullptr) {
        resp->reason = reason;
    }
}

char* kqadmin_block_strdup(const char* text) { return api_strdup(text); }

void* kqadmin_block_alloc(size_t size) { return api_alloc(Kind::kBlock, size); }

// The outputs are set only at the end, so a failed allocation of the array leaves a count of 0 and
// a null array.
bool kqadmin_hand_out(const std::vector<std::string>& texts, uint32_t* count, char*** out) {
    *count = 0;
    *out = nullptr;
    if (texts.empty()) {
        return true;
    }
    // The array and each text are separate blocks, and freeing the array does not free the texts.
    // For 3 texts the caller has 4 blocks to free, the texts first.
    auto** array = static_cast<char**>(api_alloc(Kind::kBlock, texts.size() * sizeof(char*)));
    if (array == nullptr) {
        return false;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        array[i] = api_strdup(texts[i].c_str());
    }
    *out = array;
    *count = static_cast<uint32_t>(texts.size());
    return true;
}

namespace {

// Negative means the server is never taken to be down, 0 means it is down, and a positive number
// is how many more checks still pass.
std::atomic<int> g_calls_before_down{-1};

}  // namespace

void ksadmin::set_unreachable_after(int calls) { g_calls_before_down = calls; }

bool kqadmin_unreachable(kqadmin_response* resp) {
    // With 2 set, the first check stores 1 and passes, the second stores 0 and passes, and the
    // third finds 0 and fails. n keeps the value from before the decrement, so the check that uses
    // up the last count still passes. When another thread changes the counter first, the exchange
    // reloads n and the loop tries again.
    int n = g_calls_before_down.load();
    while (n > 0 && !g_calls_before_down.compare_exchange_weak(n, n - 1)) {
    }
    if (n != 0) {
        return false;
    }
    kqadmin_answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_SERVER,
                   "The policy server is not responding");
    return true;
}

namespace {

int answer(kqadmin_response* resp, int ok, uint32_t code = 0, const char* text = nullptr) {
    return kqadmin_answer(resp, ok, code, text);
}

}  // namespace

// The first three arguments are ignored; only the name "local" is accepted.
extern "C" int kqadmin_context_createlocal(const char*, const char*, const char*, const char* name,
                                           kqadmin_context* ctx, kqadmin_response* resp) {
    if (ctx == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "No context argument");
    }
    *ctx = nullptr;
    if (name == nullptr || strcmp(name, "local") != 0) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT,
                      "Only the local context can be made without a login");
    }
    auto* c = static_cast<kqadmin_context>(api_alloc(Kind::kContext, sizeof(kqadmin_context_s)));
    if (c == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT, "No memory");
    }
    // user stays null from the zeroed allocation, and that is how later calls tell a local context
    // from a login.
    c->open = true;
    // The name field holds 32 bytes, so any name copied like this must have at most 31 characters.
    strcpy(c->name, "local");
    *ctx = c;
    return answer(resp, KQADMIN_SUCCESS);
}

extern "C" int kqadmin_context_createdefault2(const char* user, const char* password,
                                              const char* domain, kqadmin_context* ctx,
                                              kqadmin_response* resp) {
    if (ctx == nullptr || user == nullptr || password == nullptr || domain == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    *ctx = nullptr;
    if (kqadmin_unreachable(resp)) {
        return KQADMIN_FAILURE;
    }
    uint32_t st = 0;
    ksreg::Registry* reg = ksreg::registry(&st);
    if (reg == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_SERVER, "The registry cannot be used");
    }
    ksreg::Login login = reg->password_login(user, password);
    // The domain is compared without regard to case, and a wrong domain gets the same answer as a
    // wrong password, so the caller cannot tell which one failed.
    if (login.status != ksreg::REG_OK || strcasecmp(login.user.domain.c_str(), domain) != 0) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_LOGIN,
                      "The user name or password is not valid");
    }
    auto* c = static_cast<kqadmin_context>(api_alloc(Kind::kContext, sizeof(kqadmin_context_s)));
    if (c == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT, "No memory");
    }
    c->open = true;
    strcpy(c->name, "default");
    c->user = new std::string(login.user.name);
    // The groups are copied at login and used for every later permission check on this context; a
    // membership changed afterwards counts only in a new login.
    c->groups = new std::vector<std::string>(login.user.groups);
    c->password = new std::string(password);
    c->domain = new std::string(domain);
    *ctx = c;
    return answer(resp, KQADMIN_SUCCESS);
}

extern "C" int kqadmin_context_create3(const char* user, const char* password,
                                       const char* domain, const char* codeset, int, int, int,
                                       int, int, kqadmin_context* ctx, kqadmin_response* resp) {
    // A null codeset is accepted as UTF-8. The five numbers are ignored.
    if (codeset != nullptr && strcasecmp(codeset, "UTF8") != 0 &&
        strcasecmp(codeset, "UTF-8") != 0) {
        // Cleared here because the call that normally clears it is not reached on this path.
        if (ctx != nullptr) {
            *ctx = nullptr;
        }
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT,
                      "Texts are exchanged in UTF-8 only");
    }
    return kqadmin_context_createdefault2(user, password, domain, ctx, resp);
}

extern "C" int durivid_context_createlocal(const char* user, const char* password,
                                           const char* domain, const char* name,
                                           kqadmin_context* ctx, kqadmin_response* resp) {
    return kqadmin_context_createlocal(user, password, domain, name, ctx, resp);
}

// Only marks the context closed; its memory, password included, stays until kqadmin_free. A second
// call finds it closed and answers KQADMIN_E_NO_CONTEXT.
extern "C" int kqadmin_context_delete(kqadmin_context ctx, kqadmin_response* resp) {
    if (ctx == nullptr || !ctx->open) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT, "The context is not open");
    }
    ctx->open = false;
    return answer(resp, KQADMIN_SUCCESS);
}

extern "C" int kqadmin_cfg_getvalue(kqadmin_context ctx, const char* file, const char* stanza,
                                    const char* key, uint32_t* count, char*** values,
                                    kqadmin_response* resp) {
    // The outputs are cleared before any check, so a caller that passes them finds 0 and null
    // after each failure.
    if (count != nullptr) {
        *count = 0;
    }
    if (values != nullptr) {
        *values = nullptr;
    }
    // No user is asked for, so a local context is enough to read configuration files.
    if (ctx == nullptr || !ctx->open) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT, "The context is not open");
    }
    if (file == nullptr || stanza == nullptr || key == nullptr || count == nullptr ||
        values == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    int err = 0;
    stzFile* h = stzFileOpen(file, STZ_READ, &err);
    if (h == nullptr) {
        std::string text = std::string("Could not open configuration file ") + file;
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_FILE, text.c_str());
    }
    // A missing stanza or key is no failure: it has no values.
    std::vector<std::string> found;
    if (stzMoveStanza(h, stanza) == 1) {
        // A key may appear several times in the stanza: each match is added in file order, so two
        // entries give a count of 2. Key names are compared with their case.
        while (h->entryName != nullptr) {
            if (strcmp(h->entryName, key) == 0 && h->value != nullptr) {
                found.emplace_back(h->value);
            }
            // A value stored obfuscated is handed out as its plain text.
            if (!found.empty() && ks_is_obfuscated(found.back()) &&
                !ks_deobfuscate_value(found.back(), &found.back())) {
                // The file has to be closed on this early return as well. The message names the
                // stanza and key but not the value.
                stzFileClose(h);
                std::string text = std::string("The value of [") + stanza + "] " + key +
                                   " cannot be de-obfuscated with the configured key";
                return answer(resp, KQADMIN_FAILURE, KQADMIN_E_DEOBFUSCATE, text.c_str());
            }
            if (stzMoveNextEntry(h) == 0) {
                break;
            }
        }
    }
    // The values were copied into strings, so the file can be closed before they are handed out.
    stzFileClose(h);
    if (!kqadmin_hand_out(found, count, values)) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_FILE, "No memory");
    }
    return answer(resp, KQADMIN_SUCCESS);
}

extern "C" int durivid_cfg_getvalue(kqadmin_context ctx, const char* file, const char* stanza,
                                    const char* key, uint32_t* count, char*** values,
                                    kqadmin_response* resp) {
    return kqadmin_cfg_getvalue(ctx, file, stanza, key, count, values, resp);
}

namespace {

// 1 permitted, 0 not, -1 when the policy cannot be read or lacks the action (*why says which).
int login_permits(kqadmin_context ctx, const char* object, const char* actions,
                  std::string* why) {
    // A policy already loaded is preferred; the default file is read only when there is none. The
    // shared pointer keeps the snapshot alive for the whole check.
    std::shared_ptr<const ksazn::Snapshot> snap = ksazn::current_policy();
    if (!snap) {
        snap = ksazn::read_policy_file(ksazn::default_policy_file(), why);
        if (!snap) {
            return -1;
        }
    }
    // Reads the user and groups without a check, so callers must first make sure that this is a
    // login context.
    int r = ksazn::principal_acl_permits(*snap, *ctx->user, *ctx->groups, object, actions);
    if (r < 0) {
        *why = std::string("The policy defines no action '") + actions + "'";
    }
    return r;
}

}  // namespace

// When this returns false the answer has been given and the caller should just return; when it
// returns true *resp is untouched and the caller still owes an answer.
bool kqadmin_may_manage(kqadmin_context ctx, const char* object, kqadmin_response* resp) {
    if (ctx == nullptr || !ctx->open || ctx->user == nullptr) {
        answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT, "A login context is needed");
        return false;
    }
    // Each check uses up one count of a running countdown, so a caller that goes through this
    // function should not check again itself.
    if (kqadmin_unreachable(resp)) {
        return false;
    }
    std::string why;
    int r = login_permits(ctx, object, "m", &why);
    // Negative is a policy problem and 0 a plain refusal; they get different codes so that a
    // broken policy is not mistaken for a missing right.
    if (r < 0) {
        answer(resp, KQADMIN_FAILURE, KQADMIN_E_POLICY, why.c_str());
        return false;
    }
    if (r == 0) {
        std::string text =
            std::string("The user may not make this change (\"m\" on ") + object + ")";
        answer(resp, KQADMIN_FAILURE, KQADMIN_E_NOT_PERMITTED, text.c_str());
        return false;
    }
    return true;
}

namespace {

// All group changes are guarded by one object, whichever group is named.
bool may_manage_groups(kqadmin_context ctx, kqadmin_response* resp) {
    return kqadmin_may_manage(ctx, "/Management/Groups", resp);
}

}  // namespace

int kqadmin_registry_answer(uint32_t st, kqadmin_response* resp) {
    if (st == ksreg::REG_OK) {
        return answer(resp, KQADMIN_SUCCESS);
    }
    if (st == ksreg::REG_SERVER_DOWN) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_SERVER, "The registry cannot be reached");
    }
    // An unwilling registry and any other failure share one code; only the text tells them apart.
    return answer(resp, KQADMIN_FAILURE, KQADMIN_E_REGISTRY,
                  st == ksreg::REG_UNWILLING
                      ? "The registry takes no such change (a name or description with control "
                        "characters, or a registry managed elsewhere)"
                      : "The registry could not store the change");
}

// A refusal is not a failure of the call: it succeeds and the result goes into *out. Failure means
// that no decision could be made, for example because the policy lacks one of the actions.
extern "C" int kqadmin_protobj_access(kqadmin_context ctx, const char* object,
                                      const char* actions, kqadmin_accessOutdata* out,
                                      kqadmin_response* resp) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (ctx == nullptr || !ctx->open || ctx->user == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT, "A login context is needed");
    }
    if (object == nullptr || actions == nullptr || out == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    if (kqadmin_unreachable(resp)) {
        return KQADMIN_FAILURE;
    }
    std::string why;
    int r = login_permits(ctx, object, actions, &why);
    if (r < 0) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_POLICY, why.c_str());
    }
    auto* o = static_cast<kqadmin_accessOutdata>(
        api_alloc(Kind::kAccess, sizeof(kqadmin_access_outdata_s)));
    if (o == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT, "No memory");
    }
    // Turns the answer round: r of 1 (permitted) is stored as 0, and r of 0 as 1.
    o->not_permitted = r == 1 ? 0 : 1;
    *out = o;
    return answer(resp, KQADMIN_SUCCESS);
}

extern "C" int kqadmin_accessOutdata_getAccessResult(kqadmin_accessOutdata out) {
    // Null reads as not permitted, so a caller that ignores a failed access call ends up with a
    // refusal.
    return out == nullptr ? 1 : out->not_permitted;
}

extern "C" int kqadmin_group_get(kqadmin_context ctx, const char* name, kqadmin_response* resp) {
    // Asks only for an open context, so unlike the calls that change groups it also works with a
    // local one.
    if (ctx == nullptr || !ctx->open) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT, "The context is not open");
    }
    if (name == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    if (kqadmin_unreachable(resp)) {
        return KQADMIN_FAILURE;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_SERVER, "The registry cannot be used");
    }
    ksreg::Group g;
    if (reg->find_group(name, &g) != ksreg::REG_OK) {
        std::string text = std::string("The group '") + name + "' does not exist";
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_GROUP, text.c_str());
    }
    return answer(resp, KQADMIN_SUCCESS);
}

namespace {

// The registry for a change of the named group by the context, or null with the answer given.
ksreg::Registry* group_registry(kqadmin_context ctx, const char* name, kqadmin_response* resp) {
    // Checked before the permission, so an empty name is answered without reading the policy.
    if (name == nullptr || *name == '\0') {
        answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
        return nullptr;
    }
    if (!may_manage_groups(ctx, resp)) {
        return nullptr;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_SERVER, "The registry cannot be used");
    }
    // May be null with the answer already given, so callers return failure without answering
    // again.
    return reg;
}

}  // namespace

namespace {

int group_exists(const char* name, kqadmin_response* resp) {
    std::string text = std::string("The group '") + name + "' exists already";
    int r = answer(resp, KQADMIN_FAILURE, KQADMIN_E_EXISTS, text.c_str());
    if (resp != nullptr) {
        // The reason lets a caller treat "exists already" apart from other failures. *resp may be
        // null here when memory ran out, which kqadmin_set_reason ignores.
        kqadmin_set_reason(*resp, 1);
    }
    return r;
}

int no_group(const char* name, kqadmin_response* resp) {
    std::string text = std::string("The group '") + name + "' does not exist";
    return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_GROUP, text.c_str());
}

// One text of the group for a login context: its DN or its name as ACLs name it.
int group_text(kqadmin_context ctx, const char* name, bool dn, char** out,
               kqadmin_response* resp) {
    if (out != nullptr) {
        *out = nullptr;
    }
    // A login is needed but not the "m" right, since nothing is changed.
    if (ctx == nullptr || !ctx->open || ctx->user == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT, "A login context is needed");
    }
    if (name == nullptr || out == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    if (kqadmin_unreachable(resp)) {
        return KQADMIN_FAILURE;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_SERVER, "The registry cannot be used");
    }
    ksreg::Group g;
    uint32_t st = reg->find_group(name, &g);
    // Told apart from other failures so that an unreachable directory is not reported as a missing
    // group.
    if (st == ksreg::REG_SERVER_DOWN) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_SERVER, "The registry cannot be reached");
    }
    if (st != ksreg::REG_OK) {
        return no_group(name, resp);
    }
    *out = api_strdup(dn ? g.dn.c_str() : g.name.c_str());
    // The copy belongs to the caller, who releases it with kqadmin_free.
    return *out == nullptr ? answer(resp, KQADMIN_FAILURE, KQADMIN_E_REGISTRY, "No memory")
                           : answer(resp, KQADMIN_SUCCESS);
}

}  // namespace

extern "C" int kqadmin_group_getdn(kqadmin_context ctx, const char* name, char** dn,
                                   kqadmin_response* resp) {
    return group_text(ctx, name, true, dn, resp);
}

extern "C" int kqadmin_group_getid(kqadmin_context ctx, const char* name, char** id,
                                   kqadmin_response* resp) {
    return group_text(ctx, name, false, id, resp);
}

// The second text and the number are accepted but not used. The right to make the change is
// checked in group_registry.
extern "C" int kqadmin_group_create2(kqadmin_context ctx, const char* name, const char* dn,
                                     const char*, int, kqadmin_response* resp) {
    ksreg::Registry* reg = group_registry(ctx, name, resp);
    if (reg == nullptr) {
        return KQADMIN_FAILURE;
    }
    // A null DN is passed on as an empty text.
    uint32_t st = reg->create_group(name, dn != nullptr ? dn : "", "");
    if (st == ksreg::REG_ALREADY_EXISTS) {
        return group_exists(name, resp);
    }
    return kqadmin_registry_answer(st, resp);
}

extern "C" int kqadmin_group_import2(kqadmin_context ctx, const char* name, const char* dn, int,
                                     kqadmin_response* resp) {
    // Writes nothing to the registry, yet needs the same right as a change.
    ksreg::Registry* reg = group_registry(ctx, name, resp);
    if (reg == nullptr) {
        return KQADMIN_FAILURE;
    }
    // The registry is the policy server's only record of a group: one that the registry
    // knows by this name is known already, and an entry of another name at the DN is not it.
    ksreg::Group g;
    // The name is looked up first, so a known group answers KQADMIN_E_EXISTS with reason 1
    // whatever DN is given.
    if (reg->find_group(name, &g) == ksreg::REG_OK) {
        return group_exists(name, resp);
    }
    // Tells a wrong name for an existing entry from an unknown group: "nothere" at a DN without a
    // group falls through to KQADMIN_E_NO_GROUP.
    if (dn != nullptr && *dn != '\0' && reg->find_group_by_dn(dn, &g) == ksreg::REG_OK) {
        std::string text = std::string("The group at '") + dn + "' is not named '" + name + "'";
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, text.c_str());
    }
    return no_group(name, resp);
}

extern "C" int kqadmin_group_removemembers(kqadmin_context ctx, const char* name,
                                           const char* const* members, kqadmin_response* resp) {
    if (members == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    ksreg::Registry* reg = group_registry(ctx, name, resp);
    if (reg == nullptr) {
        return KQADMIN_FAILURE;
    }
    std::vector<std::string> users;
    // The list ends at its first null pointer, which the caller must supply; without it the loop
    // would run past the array.
    for (const char* const* m = members; *m != nullptr; ++m) {
        users.emplace_back(*m);
    }
    uint32_t st = reg->remove_group_members(name, users);
    // One code covers an unknown group and an unknown user, so the text names both possibilities.
    if (st == ksreg::REG_NO_SUCH_OBJECT) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_GROUP,
                      "The group or one of the users does not exist");
    }
    return kqadmin_registry_answer(st, resp);
}

extern "C" int kqadmin_group_removemember(kqadmin_context ctx, const char* name,
                                          const char* member, kqadmin_response* resp) {
    const char* members[] = {member, nullptr};
    // A null member would otherwise look like the end of the list, and the call would ask for the
    // removal of nobody.
    if (member == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    return kqadmin_group_removemembers(ctx, name, members, resp);
}

extern "C" int kqadmin_group_delete2(kqadmin_context ctx, const char* name, int from_registry,
                                     kqadmin_response* resp) {
    ksreg::Registry* reg = group_registry(ctx, name, resp);
    if (reg == nullptr) {
        return KQADMIN_FAILURE;
    }
    ksreg::Group g;
    // Looked up before the flag is tested, so an unknown group is reported even when nothing is to
    // be deleted.
    if (reg->find_group(name, &g) != ksreg::REG_OK) {
        return no_group(name, resp);
    }
    if (from_registry == 0) {
        // The policy server keeps no record of its own beside the registry's entry.
        return answer(resp, KQADMIN_SUCCESS);
    }
    return kqadmin_registry_answer(reg->delete_group(name), resp);
}

extern "C" int kqadmin_user_delete2(kqadmin_context ctx, const char* name, int from_registry,
                                    kqadmin_response* resp) {
    if (name == nullptr || *name == '\0') {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    // Users are guarded by their own object, so the right to change groups does not by itself pass
    // this check.
    if (!kqadmin_may_manage(ctx, "/Management/Users", resp)) {
        return KQADMIN_FAILURE;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_SERVER, "The registry cannot be used");
    }
    ksreg::User u;
    uint32_t st = reg->find_user(name, &u);
    // Only this status means that the user is unknown; other failures go on to
    // kqadmin_registry_answer, which reports an unreachable directory as such.
    if (st == ksreg::REG_NO_SUCH_OBJECT) {
        std::string text = std::string("The user '") + name + "' does not exist";
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_USER, text.c_str());
    }
    if (st != ksreg::REG_OK) {
        return kqadmin_registry_answer(st, resp);
    }
    // The user exists at this point; with the flag at 0 the entry is left in place and the call
    // succeeds.
    if (from_registry == 0) {
        return answer(resp, KQADMIN_SUCCESS);
    }
    return kqadmin_registry_answer(reg->delete_user(name), resp);
}

extern "C" int kqadmin_group_setdescription(kqadmin_context ctx, const char* name,
                                            const char* description, kqadmin_response* resp) {
    // Null is refused, but an empty description is passed on to the registry.
    if (description == nullptr) {
        return answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    ksreg::Registry* reg = group_registry(ctx, name, resp);
    if (reg == nullptr) {
        return KQADMIN_FAILURE;
    }
    ksreg::Group g;
    if (reg->find_group(name, &g) != ksreg::REG_OK) {
        return no_group(name, resp);
    }
    return kqadmin_registry_answer(reg->save_group(name, description), resp);
}

extern "C" int kqadmin_response_getok(kqadmin_response resp) {
    // A null response counts as not ok, even if it is null only because memory ran out after a
    // successful call; the call's own return value is the one to rely on.
    return resp != nullptr && resp->ok == KQADMIN_SUCCESS ? 1 : 0;
}

extern "C" uint32_t kqadmin_response_getcount(kqadmin_response resp) {
    return resp == nullptr ? 0 : static_cast<uint32_t>(resp->messages->size());
}

extern "C" uint32_t kqadmin_response_getcode(kqadmin_response resp, uint32_t index) {
    // Indexes start at 0. A code of 0 is also what a success without messages gives, so it does
    // not by itself show that a message exists.
    if (resp == nullptr || index >= resp->messages->size()) {
        return 0;
    }
    return (*resp->messages)[index].code;
}

extern "C" const char* kqadmin_response_getmessage(kqadmin_response resp, uint32_t index) {
    if (resp == nullptr || index >= resp->messages->size()) {
        return nullptr;
    }
    // The text belongs to the response and is valid only until that is freed. It has no header of
    // its own, so it must not be passed to kqadmin_free.
    return (*resp->messages)[index].text.c_str();
}

extern "C" int kqadmin_response_getreason(kqadmin_response resp) {
    // 0 unless kqadmin_set_reason was called, because new responses are zeroed.
    return resp == nullptr ? 0 : resp->reason;
}

extern "C" void kqadmin_free(void* object) {
    if (object == nullptr) {
        return;
    }
    // The object must come from this API and be freed only once, as its kind is read from the
    // memory in front of it.
    Header* h = header_of(object);
    if (h->kind == Kind::kResponse) {
        delete static_cast<kqadmin_response>(object)->messages;
    } else if (h->kind == Kind::kContext) {
        auto* c = static_cast<kqadmin_context>(object);
        // In a local context these pointers are null, and deleting null does nothing. The password
        // needs a test because it is read before it is deleted.
        delete c->user;
        delete c->groups;
        if (c->password != nullptr) {
            // The login password goes with the context; leave no copy in freed memory.
            OPENSSL_cleanse(c->password->data(), c->password->size());
            delete c->password;
        }
        delete c->domain;
    }
    // The block starts at the header, so the header's address is freed and not the caller's
    // pointer. This comes last, after the members have been read.
    free(h);
}
