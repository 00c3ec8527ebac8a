// Request URIs and form bodies: percent decoding, query and form argument sets, raw argument
// sets, URL splitting, absolute URLs and path normalisation.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t length = static_cast<int32_t>(size > 100000 ? 100000 : size);
    const char* text = reinterpret_cast<const char*>(data);
    GTWStringRef uri(text, length);

    GTWNCPString decoded;
    GTWHTTPParser::decodeURI(uri, &decoded);
    GTWArgTable query;
    GTWHTTPParser::parseQueryArgsSet(uri, &query);
    GTWBufferCursor cursor;
    cursor.set(data, length);
    GTWPostArgTable form;
    GTWHTTPParser::parsePostDataSet(cursor, &form);
    cursor.set(data, length);
    GTWArgTable raw;
    GTWHTTPParser::parseArgSet(cursor, &raw);
    cursor.set(data, length);
    GTWStringRef scheme, host, port, path, q;
    GTWHTTPParser::parseHTTPURL(cursor, &scheme, &host, &port, &path, &q);

    GTWString absolute;
    GTWHTTP::buildAbsoluteURL(GTWStringRef("https://h:8443/a/b?c"), uri, &absolute);
    GTWHTTP::buildAbsoluteURL(uri, GTWStringRef("x/y"), &absolute);

    for (int mode = 0; mode < 4; ++mode) {
        GTWString normal;
        if (GTWHTTP::processURI(mode & 1, mode & 2, uri, &normal) == 0) {
            // A normalised path keeps no dot segment that could climb.
            const char* s = normal.getData();
            int32_t n = normal.getLen();
            for (int32_t i = 0; i + 1 < n; ++i) {
                bool segmentStart = i == 0 || s[i - 1] == '/';
                bool dotdot = s[i] == '.' && s[i + 1] == '.' && (i + 2 == n || s[i + 2] == '/');
                if (segmentStart && dotdot) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
