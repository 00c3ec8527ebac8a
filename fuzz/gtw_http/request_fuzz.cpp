// Raw request heads through the request parser: the request line, the header set, the header
// table's rebuild, and the rest of the input as a chunked body.
#include <cstddef>
#include <cstdint>

#include "webplugin/core/http/http_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t length = static_cast<int32_t>(size > 100000 ? 100000 : size);
    GTWBufferCursor cursor;
    cursor.set(data, length);
    GTWStringRefT<char> methodText(nullptr, &gtw_strcmp, &gtw_string_hasher);
    GTWStringRefT<char> uri = methodText, version = methodText;
    GTWHTTPMethod method = GTW_HTTP_UNRECOGNIZED;
    int rc = GTWHTTPParser::parseRequestLine(cursor, &method, &methodText, &uri, &version);
    if (rc != 0 && rc != 0x35F02040) {
        // Maybe a response.
        cursor.set(data, length);
        GTWHTTPParser::parseStatusLine(cursor, &version, &methodText, &uri);
    }
    GTWHTTPHeaderTable table;
    rc = GTWHTTPParser::parseHeaderSet(cursor, &table);
    if (rc == 0) {
        GTWHTTPParser::wasteTerminator(cursor);
        cursor.commit();
        char* block = nullptr;
        if (GTWHTTPParser::rebuildHeaderSet(&table, nullptr, &block) == 0 && block != nullptr) {
            GTWAllocator::deallocate(nullptr, block);
        }
    }
    GTWStringRefT<char> chunk = methodText;
    for (int i = 0; i < 1000 && cursor.getLen() > 0; ++i) {
        if (GTWHTTPParser::parseChunk(cursor, &chunk) != 0 || chunk.getLen() == 0) {
            break;
        }
        if (chunk.getData() < reinterpret_cast<const char*>(data) ||
            chunk.getData() + chunk.getLen() > reinterpret_cast<const char*>(data) + length) {
            __builtin_trap();
        }
    }
    return 0;
}
