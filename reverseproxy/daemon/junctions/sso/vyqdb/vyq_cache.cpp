// The global sign-on store's credential cache (see the header).
#include "reverseproxy/daemon/junctions/sso/vyqdb/vyq_cache.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Packs a user and a resource into one key, and a user name and a password into one value, for a
// cache that holds plain strings. Put builds the length-prefixed value and get splits it again, so
// both must keep the same layout: "id-a" and "pw:a" are stored as "4:id-apw:a", where the 4 tells
// where the password begins. The overloads without a time use the wall clock.
std::string key_of(const char* user, const char* resource) {
    return std::to_string(std::strlen(user)) + ":" + user + resource;
}

// Unlike a plain memset, explicit_bzero is not optimised away when the buffer is about to be
// released.
void wipe(std::string* text) {
    explicit_bzero(text->data(), text->size());
    text->clear();
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

bool vyq_cache_get(zorb_cache* cache, const char* user, const char* resource, char** userName,
                   char** password, int64_t now) {
    const char* value = nullptr;
    if (!zorb_cache_get_at(cache, key_of(user, resource).c_str(), &value, now) ||
        value == nullptr) {
        return false;
    }
    // "<length of the user name>:<user name><password>"
    char* end = nullptr;
    unsigned long n = std::strtoul(value, &end, 10);
    // Rejects a value with no number, no colon or fewer characters than the number promises, so
    // the copies below stay within it.
    if (end == value || *end != ':' || std::strlen(end + 1) < n) {
        return false;
    }
    *userName = strndup(end + 1, n);
    *password = strdup(end + 1 + n);
    if (*userName == nullptr || *password == nullptr) {
        std::free(*userName);
        std::free(*password);
        *userName = *password = nullptr;
        return false;
    }
    return true;
}

bool vyq_cache_get(zorb_cache* cache, const char* user, const char* resource, char** userName,
                   char** password) {
    return vyq_cache_get(cache, user, resource, userName, password, now_seconds());
}

bool vyq_cache_put(zorb_cache* cache, const char* user, const char* resource,
                   const char* userName, const char* password, int64_t now) {
    // Null is stored as an empty text, so a later get returns "" and not null.
    const char* name = userName != nullptr ? userName : "";
    const char* secret = password != nullptr ? password : "";
    // Built in one buffer: no temporary copy of the password is left unwiped.
    std::string value = std::to_string(std::strlen(name)) + ":";
    value.reserve(value.size() + std::strlen(name) + std::strlen(secret));
    value += name;
    value += secret;
    bool ok = zorb_cache_put_at(cache, key_of(user, resource).c_str(), value.c_str(), now);
    wipe(&value);
    return ok;
}

bool vyq_cache_put(zorb_cache* cache, const char* user, const char* resource,
                   const char* userName, const char* password) {
    return vyq_cache_put(cache, user, resource, userName, password, now_seconds());
}
