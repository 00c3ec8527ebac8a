// MIME patterns and look-ups from lines of input: no crash, and every accepted exact pattern
// is found again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "reverseproxy/utils/datastructures/hash_table.h"

// Registers each input line as a pattern with its own string as the value, then looks each one up
// again. The table holds pointers into the vector, so the vector is filled completely before the
// first put and outlives the table.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    mimetable* t = mimetable_new(static_cast<uint32_t>(lines.size()));
    unsigned long st = 0;
    for (std::string& l : lines) {
        mimetable_put(t, l.c_str(), &l, &st);
    }
    for (std::string& l : lines) {
        void* v = mimetable_get(t, l.c_str(), &st);
        bool exact = l.find('/') != std::string::npos && l.find('*') == std::string::npos &&
                     l.find('\0') == std::string::npos && l.front() != '/' && l.back() != '/';
        if (exact && v == nullptr) {
            std::abort();
        }
    }
    mimetable_get(t, nullptr, &st);
    mimetable_delete(t, nullptr);
    return 0;
}
