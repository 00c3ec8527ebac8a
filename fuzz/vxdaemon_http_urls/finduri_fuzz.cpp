// Request targets through canonicalisation and decoding, under settings chosen by the first
// byte. Whatever the input, an accepted decoded path begins with '/', holds no ".." segment,
// whether '/' or '\' delimits it, and no control character (C0, DEL, C1).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/http/urls/http_url.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

void check_path(const char* path, size_t length) {
    if (length == 0 || path[0] != '/') {
        abort();
    }
    for (size_t i = 0; i < length; ++i) {
        auto b = static_cast<unsigned char>(path[i]);
        // U+0080 to U+009F are encoded in UTF-8 as C2 80 to C2 9F, hence the look at the following
        // byte; C2 A0 passes.
        if (b < 0x20 || b == 0x7F ||
            (b == 0xC2 && i + 1 < length && static_cast<unsigned char>(path[i + 1]) < 0xA0)) {
            abort();
        }
    }
    size_t start = 1;
    // Runs one step past the last byte so that a final segment without a delimiter is tested too:
    // in "/a/.." start is 3, and at i = 5 the length of 2 leads to the abort.
    for (size_t i = 1; i <= length; ++i) {
        if (i == length || path[i] == '/' || path[i] == '\\') {
            if (i - start == 2 && path[start] == '.' && path[start + 1] == '.') {
                abort();
            }
            start = i + 1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    // This bit, like bits 2 and 4, is inverted: a zero flags byte switches these three settings
    // on.
    vx_cfg.server_unalias_directory_traversal_characters = (flags & 1) != 0 ? 0 : 1;
    vx_cfg.server_double_byte_encoding = (flags >> 1) & 1;
    vx_cfg.server_decode_query = (flags & 4) != 0 ? 0 : 1;
    vx_cfg.server_validate_query_as_ga = (flags >> 3) & 1;
    vx_cfg.server_round_trip_test_lcp = (flags & 16) != 0 ? 0 : 1;
    // Two bits give 0 to 3, and the remainder folds 3 back to 0, keeping the value in 0 to 2.
    vx_derived.utf8_url_support = ((flags >> 5) & 3) % 3;
    vx_derived.utf8_qstring_support = (flags >> 7) & 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    HTTPUrl url;
    if (url.set(text, length) == 0) {
        check_path(url.getPath().c_str(), url.getPath().length());
    }
    // finduri gets no length, so its copy ends at the first NUL, while HTTPUrl::set above sees the
    // full length.
    std::string copy(text, strnlen(text, length));
    char* whole = nullptr;
    char* query = nullptr;
    char* raw_query = nullptr;
    char* path = nullptr;
    char* raw_path = nullptr;
    uint32_t status = 0;
    finduri(copy.data(), &whole, &query, &raw_query, &path, &raw_path, &status);
    if (status == 0) {
        check_path(path, strlen(path));
    }
    // Freed whatever the status; the pointers start as null, so one left unset is harmless to
    // free.
    free(whole);
    free(query);
    free(raw_query);
    free(path);
    free(raw_path);
    return 0;
}
