// Fuzz target for the web runtime's parsers of outside input: the stanza file reader (with
// the configuration loader and access interface over it), the text marshalling and base64
// decoders, wildcard patterns and the address checks. The first byte picks the parser.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/config_iface.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/inet_check.h"
#include "webruntime/webcore/marshal.h"
#include "webruntime/webcore/stanza.h"
#include "webruntime/webcore/wildmat.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

// Sends one input to one of three groups of web runtime parsers, picked by the first byte. Stanza
// input goes into an in-memory file, because the stanza and configuration readers open a path; it
// is walked twice with different flags and then loaded through the configuration interfaces. The
// other two groups work on strings, and the decoders also check that marshalled numbers read back
// unchanged.
void walk_stanzas(const std::string& path, int flags) {
    int err = 0;
    stzFile* h = stzFileOpen(path.c_str(), flags, &err);
    if (h == nullptr) {
        return;
    }
    int guard = 0;
    // The limits here and on the entries end the walk even if the cursor stops advancing.
    while (h->stanzaName != nullptr && ++guard < 10000) {
        stzStanzaSize(h);
        int entries = 0;
        while (h->entryName != nullptr && ++entries < 10000) {
            if (stzMoveNextEntry(h) == 0) {
                break;
            }
        }
        if (stzMoveNextStanza(h) == 0) {
            break;
        }
    }
    // Look-ups by name start from wherever the walk left the cursor.
    stzMoveEntry(h, "server", "name");
    stzMoveEntryInStanza(h, "a");
    stzFileClose(h);
}

void load_config(const std::string& path) {
    char* name = nullptr;
    char** multi = nullptr;
    config_stanza_entries entries{};
    // The targets start null or zeroed, so the frees below are harmless for whatever the loader
    // did not fill in.
    config_item items[] = {
        {CONFIG_ITEM_STRING, "server", "name", &name, 1, 0},
        {CONFIG_ITEM_MULTI, "server", "a", &multi, 1, 0},
        {CONFIG_ITEM_STANZA, "server", nullptr, &entries, 1, 1},
    };
    config_item_load(path.c_str(), items, 3);
    free(name);
    // The list ends at a null pointer; its strings are freed before the array that holds them.
    for (char** p = multi; p != nullptr && *p != nullptr; ++p) {
        free(*p);
    }
    free(multi);
    for (uint32_t i = 0; entries.entries != nullptr && i < entries.count; ++i) {
        free(entries.entries[i].name);
        free(entries.entries[i].value);
    }
    free(entries.entries);
    ksw_config_pair* pairs = nullptr;
    if (ksw_load_stanza(path.c_str(), "server", nullptr, &pairs)) {
        ksw_release_stanza_data(pairs);
    }
}

void stanza(const uint8_t* data, size_t size) {
    int fd = memfd_create("stanza", 0);
    if (fd < 0) {
        return;
    }
    // An empty input skips the write and is read as an empty file; a short write drops the run.
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return;
    }
    // Opening this path starts at offset 0, although the write left fd at the end. The path
    // resolves through fd, so fd stays open until the last reader is done.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    walk_stanzas(path, STZ_READ);
    walk_stanzas(path, STZ_READ | STZ_LITERAL);
    load_config(path);
    close(fd);
}

void decoders(const std::string& text) {
    int b = 0;
    uint32_t u = 0;
    int32_t l = 0;
    vrw_util_unmarshal_bool(text.c_str(), &b);
    vrw_util_unmarshal_ulong(text.c_str(), &u);
    vrw_util_unmarshal_long(text.c_str(), &l);
    uint32_t size = 0;
    // The call without a buffer is for the size, which the second call passes in again with the
    // buffer. The extra byte keeps the allocation non-empty at size 0.
    vrw_util_unmarshal_base64(text.c_str(), &size, nullptr);
    auto* buf = static_cast<unsigned char*>(malloc(size + 1));
    vrw_util_unmarshal_base64(text.c_str(), &size, buf);
    free(buf);
    unsigned char* out = nullptr;
    uint32_t n = 0;
    base64_std_decode(text.data(), text.size(), &out, &n);
    free(out);
    mime64_decode(text.data(), text.size(), &out, &n);
    free(out);
    // Round trip of what the marshallers write.
    char written[32];
    // The size goes in as the capacity and is passed by address, so it is set again before each
    // marshal call.
    size = sizeof written;
    // u starts at 0, so there is a number to write even if the text held none; a written 42 must
    // read back as 42.
    if (vrw_util_marshal_ulong(u, &size, written) == 0) {
        uint32_t again = 0;
        if (vrw_util_unmarshal_ulong(written, &again) != 0 || again != u) {
            abort();
        }
    }
    size = sizeof written;
    if (vrw_util_marshal_long(l, &size, written) == 0) {
        int32_t again = 0;
        if (vrw_util_unmarshal_long(written, &again) != 0 || again != l) {
            abort();
        }
    }
}

void patterns(const std::string& text) {
    size_t split = text.find('\n');
    std::string subject = text.substr(0, split);
    // "a.b\n*.b" matches "a.b" against "*.b"; without a newline the pattern is "*". The address
    // checks below take the whole text, newline included.
    std::string pattern = split == std::string::npos ? "*" : text.substr(split + 1);
    wildmat(subject.c_str(), pattern.c_str());
    isIpAddress2(2, text.c_str());
    isIpAddress2(23, text.c_str());
    isHostName(text.c_str());
    isPort(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kswrte_msg_init("vrwebrte_fuzz", nullptr);
    error_status_t st = 0;
    ks_svc_routing("ERROR:DISCARD:-", &st);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Cuts the text at its first NUL. The stanza branch takes the raw bytes instead, so NULs do
    // reach the file reader.
    text = text.c_str();  // the text parsers take zero-terminated input
    switch (data[0] % 3) {
        case 0:
            stanza(data + 1, size - 1);
            break;
        case 1:
            decoders(text);
            break;
        default:
            patterns(text);
            break;
    }
    return 0;
}
