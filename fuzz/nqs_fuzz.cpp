// Arbitrary bytes through the text library: the converters of every kind,
// code-set names, code-set table files and message catalogue files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_temp.h"
#include "serviceability/nqs/nqs.h"

namespace {

const char* const kNames[] = {"UTF-8",   "CP1252", "ISO-8859-2", "CP037", "CP932", "EUC-JP",
                              "GB18030", "CP939",  "BIG5",       "EUCKR", "GBK",   "OS"};

std::string g_dir;  // scratch directory of this process

void exercise(nqs_cs_t cs, const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    std::vector<char> out(4 * size + 8);
    std::vector<nqs_wchar> wide(2 * size + 8);
    nqs_to_utf8(cs, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()));
    nqs_from_utf8(cs, s.data(), static_cast<int>(s.size()), out.data(),
                  static_cast<int>(out.size()));
    int n = nqs_to_ucs2(cs, s.data(), static_cast<int>(s.size()), wide.data(),
                        static_cast<int>(wide.size()));
    nqs_from_ucs2(cs, wide.data(), n, out.data(), static_cast<int>(out.size()));
    // UCS-2 units straight from the input, lone surrogates included.
    std::vector<nqs_wchar> units(size / 2 + 1, 0);
    std::memcpy(units.data(), data, size / 2 * 2);
    nqs_from_ucs2(cs, units.data(), static_cast<int>(size / 2), out.data(), 7);
    nqs_wcstombs(cs, out.data(), units.data(), out.size() - 1);
    // Reentrant forms in small pieces of output.
    const char* in = s.data();
    size_t il = s.size();
    for (int guard = 0; il > 0 && guard < 100000; ++guard) {
        char piece[3];
        char* o = piece;
        size_t ol = sizeof piece;
        int r = nqs_to_utf8_r(cs, &in, &il, &o, &ol);
        if (r == NQS_CONV_INCOMPLETE || (r == NQS_CONV_FULL && o == piece)) {
            break;
        }
    }
    in = s.data();
    il = s.size();
    for (int guard = 0; il > 0 && guard < 100000; ++guard) {
        char piece[2];
        char* o = piece;
        size_t ol = sizeof piece;
        int r = nqs_from_utf8_r(cs, &in, &il, &o, &ol);
        if (r == NQS_CONV_INCOMPLETE || (r == NQS_CONV_FULL && o == piece)) {
            break;
        }
    }
    char* o = out.data();
    size_t ol = 1;
    nqs_from_utf8_r(cs, nullptr, nullptr, &o, &ol);
    // String operations over the text as a NUL-terminated string.
    std::string z(s.c_str());
    std::vector<char> w(z.begin(), z.end());
    w.push_back('\0');
    nqs_strchr(cs, w.data(), '\\');
    nqs_strrchr(cs, w.data(), '/');
    nqs_strcspn(cs, w.data(), "/\\");
    nqs_strstr(cs, w.data(), "ab");
    nqs_strnicmp(cs, nullptr, w.data(), "ABC", 5);
    nqs_stricmp(cs, nullptr, w.data(), w.data());
    nqs_strnbytes(cs, w.data(), 7);
    nqs_byte_type(cs, w.data(), w.size() / 2);
    nqs_mbstowcs(cs, wide.data(), w.data(), wide.size() - 1);
    std::vector<char> copy(w.size() + 8);
    nqs_strncpy(cs, copy.data(), w.data(), copy.size() - 1);
    nqs_strlower(cs, nullptr, w.data());
    nqs_strupper(cs, nullptr, w.data());
    char* save = nullptr;
    for (char* t = nqs_strtok(cs, w.data(), " ,", &save); t != nullptr;
         t = nqs_strtok(cs, nullptr, " ,", &save)) {
    }
    nqs_check_subs(cs);
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(data, 1, size, f);
        fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_dir.empty()) {
        g_dir = fuzz_temp_dir("nqs_fuzz_");
        mkdir((g_dir + "/codeset").c_str(), 0700);
    }
    if (size < 2) {
        return 0;
    }
    const uint8_t mode = data[0] % 4;
    data += 1;
    size -= 1;
    static int counter = 0;
    switch (mode) {
        case 0: {  // a shipped code set
            // Handles are made once and kept, as long-running callers do.
            constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
            static nqs_cs_t handles[kCount];
            size_t i = data[0] % kCount;
            if (handles[i] == nullptr) {
                unsetenv("VRNQSDIR");
                handles[i] = nqs_cs_new(kNames[i]);
            }
            if (handles[i] != nullptr) {
                exercise(handles[i], data + 1, size - 1);
            }
            break;
        }
        case 1: {  // a code-set name from outside, then text
            unsetenv("VRNQSDIR");
            size_t n = strnlen(reinterpret_cast<const char*>(data), size < 200 ? size : 200);
            std::string name(reinterpret_cast<const char*>(data), n);
            nqs_cs_t cs = nqs_cs_new(name.c_str());
            if (cs != nullptr) {
                exercise(cs, data + n, size - n);
                nqs_cs_free(cs);
            }
            break;
        }
        case 2: {  // a catalogue file
            std::string path = g_dir + "/cat" + std::to_string(counter++ % 64) + ".cat";
            write_file(path, data, size);
            nqs_catd_t c = nqs_catopen(path.c_str(), 0, nullptr);
            if (c != nullptr) {
                for (int set = 0; set < 4; ++set) {
                    for (int msg = 1; msg < 4; ++msg) {
                        nqs_catgets(c, set, msg, "d", nullptr);
                        nqs_catgets(c, set, msg, "d", nqs_get_utf8_cs());
                    }
                }
                nqs_catclose(c);
            }
            break;
        }
        default: {  // a table file: 4 bytes of its length, the table, then text
            if (size < 4) {
                break;
            }
            size_t len = data[0] | (data[1] << 8) | (data[2] << 16) | (size_t{data[3]} << 24);
            data += 4;
            size -= 4;
            len = len < size ? len : size;
            std::string name = "FUZZ" + std::to_string(counter++ % 64);
            write_file(g_dir + "/codeset/" + name, data, len);
            nqs_set_dir(g_dir.c_str());
            nqs_cs_t cs = nqs_cs_new(name.c_str());
            if (cs != nullptr) {
                exercise(cs, data + len, size - len);
                nqs_cs_free(cs);
            }
            unsetenv("VRNQSDIR");
            break;
        }
    }
    return 0;
}
