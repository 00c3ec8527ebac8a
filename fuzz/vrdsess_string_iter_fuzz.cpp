// The string iterator over arbitrary text: tokens never hold the separator or begin with a
// blank, a modifiable walk gives the same tokens, and contains finds every token.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sessionserver/core/vrs_string.h"

// The first byte is the separator and the rest is the text. The read-only walk has to come first,
// because the tokens it collects are the reference for the count, the lookups and the modifiable
// walk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    char sep = static_cast<char>(data[0]);
    if (sep == ' ')
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    VRSStringRef view(text.data(), static_cast<uint32_t>(text.size()), false);
    VRSStringIter ro(view, sep);
    std::vector<std::string> tokens;
    VRSStringRef t;
    while (ro.next(t)) {
        std::string tok(t.getData(), t.getLen());
        if (tok.find(sep) != std::string::npos || (!tok.empty() && tok[0] == ' '))
            abort();
        tokens.push_back(tok);
    }
    VRSStringIter counter(view, sep);
    if (text.find('\0') == std::string::npos &&
        counter.entries() != static_cast<int>(tokens.size()))
        abort();
    // One finder serves all tokens, so contains must not depend on where an earlier call stopped.
    VRSStringIter finder(view, sep);
    for (const std::string& tok : tokens)
        if (!finder.contains(VRSStringRef(tok.data(), static_cast<uint32_t>(tok.size()), false)))
            abort();

    VRSString owned(text.data(), static_cast<int>(text.size()));
    VRSStringIter rw(owned, sep, false);
    size_t i = 0;
    while (rw.next(t)) {
        // The bound is tested first, so a surplus token aborts instead of indexing past the
        // vector.
        if (i >= tokens.size() || tokens[i++] != std::string(t.getData(), t.getLen()))
            abort();
    }
    // Catches a walk that ends early, or one that changes the string's recorded length.
    if (i != tokens.size() || owned.getLen() != static_cast<int>(text.size()))
        abort();
    return 0;
}
