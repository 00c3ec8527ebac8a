#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksutil/uuid.h"

// A text that parses must print back to the same text in lower case (standard
// form), and every parsed UUID must print and re-parse to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser sees a C text: up to the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    ks_uuid_t u;
    uint32_t st = 1;
    ks_uuid_from_string(text.c_str(), &u, &st);
    if (st != 0) {
        return 0;
    }
    char* out = nullptr;
    ks_uuid_to_string(&u, &out, &st);
    if (st != 0 || out == nullptr) {
        abort();
    }
    ks_uuid_t again;
    ks_uuid_from_string(out, &again, &st);
    uint32_t eq_st = 1;
    if (st != 0 || ks_uuid_equal(&u, &again, &eq_st) != 1) {
        abort();
    }
    if (text.size() == 36 && text[8] == '-') {
        for (char& c : text) {
            if (c >= 'A' && c <= 'F') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        if (text != out) {
            abort();
        }
    }
    ks_uuid_hash(&u, &st);
    ks_uuid_string_free(&out, &st);
    return 0;
}
