/*
 * Turns one typed answer into a number, a yes or no, or a list of zero-based indexes, with no
 * input or output of its own. The list parser calls the number parser for each item, so signs and
 * clamping work alike in both.
 */
#include "webplugin/config/console_answers.h"

#include <climits>
#include <cstring>
#include <strings.h>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

long gtwcfg_leading_number(const char* line) {
    const char* p = line;
    while (isBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v < INT_MAX) {
            v = v * 10 + (*p - '0');
        }
    }
    if (v > INT_MAX) {
        v = INT_MAX;
    }
    return negative ? -v : v;
}

int gtwcfg_yes_no(const char* line) {
    if (strcasecmp(line, "y") == 0 || strcasecmp(line, "yes") == 0) {
        return 1;
    }
    if (strcasecmp(line, "n") == 0 || strcasecmp(line, "no") == 0) {
        return 0;
    }
    return -1;
}

bool gtwcfg_parse_index_list(const char* line, size_t count, std::string* indexes) {
    indexes->clear();
    const char* p = line;
    for (;;) {
        while (isBlank(*p)) {
            ++p;
        }
        if (!(*p >= '0' && *p <= '9') && !((*p == '+' || *p == '-') && p[1] >= '0' && p[1] <= '9')) {
            return false;
        }
        long n = gtwcfg_leading_number(p) - 1;
        if (n < 0 || static_cast<size_t>(n) >= count) {
            return false;
        }
        *indexes += std::to_string(n) + " ";
        // Separators are skipped as a run, so "1,,  3" gives "0 2 ". After "1," the loop returns
        // to its top with nothing left to parse, and the list is refused.
        const char* sep = std::strpbrk(p, ", ");
        if (sep == nullptr) {
            return true;
        }
        p = sep;
        while (*p == ',' || *p == ' ') {
            ++p;
        }
    }
}
