// Converts 1 MB of mixed text between UTF-8 and CP1252 and between UTF-8 and
// GB18030 with the text library and with iconv, side by side, and prints the
// throughput of both and their ratio (above 1: the library is faster).
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "serviceability/nqs/nqs.h"

namespace {

constexpr size_t kSize = 1 << 20;

std::string make_text(const std::vector<const char*>& pieces) {
    std::string s;
    size_t i = 0;
    while (s.size() < kSize) {
        s += pieces[i++ % pieces.size()];
    }
    // Cut at a character boundary.
    size_t n = kSize;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
        --n;
    }
    s.resize(n);
    return s;
}

size_t run_iconv(iconv_t cd, const std::string& in, std::vector<char>& out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    return out.size() - ol;
}

template <typename F>
double best_seconds(F f) {
    double best = 1e9;
    for (int rep = 0; rep < 15; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

bool pair(const char* label, const char* nqs_name, const char* iconv_name,
          const std::string& utf8) {
    nqs_cs_t cs = nqs_cs_new(nqs_name);
    iconv_t to = iconv_open(iconv_name, "UTF-8");
    iconv_t from = iconv_open("UTF-8", iconv_name);
    if (cs == nullptr || to == reinterpret_cast<iconv_t>(-1) ||
        from == reinterpret_cast<iconv_t>(-1)) {
        fprintf(stderr, "%s: code set not available\n", label);
        return false;
    }
    std::vector<char> out(utf8.size() * 4 + 16), out2(utf8.size() * 4 + 16);
    size_t n_iconv = run_iconv(to, utf8, out);
    int n_nqs = nqs_from_utf8(cs, utf8.data(), static_cast<int>(utf8.size()), out2.data(),
                              static_cast<int>(out2.size()));
    if (n_nqs < 0 || static_cast<size_t>(n_nqs) != n_iconv ||
        std::memcmp(out.data(), out2.data(), n_iconv) != 0) {
        fprintf(stderr, "%s: results differ from iconv\n", label);
        return false;
    }
    std::string native(out.data(), n_iconv);
    double mb = static_cast<double>(utf8.size()) / (1 << 20);

    double a = best_seconds([&] {
        nqs_from_utf8(cs, utf8.data(), static_cast<int>(utf8.size()), out2.data(),
                      static_cast<int>(out2.size()));
    });
    double b = best_seconds([&] { run_iconv(to, utf8, out); });
    printf("%-22s UTF-8 -> %-8s nqs %8.1f MB/s  iconv %8.1f MB/s  ratio %.2f\n", label, nqs_name,
           mb / a, mb / b, b / a);
    double c = best_seconds([&] {
        nqs_to_utf8(cs, native.data(), static_cast<int>(native.size()), out2.data(),
                    static_cast<int>(out2.size()));
    });
    double d = best_seconds([&] { run_iconv(from, native, out); });
    printf("%-22s %-8s -> UTF-8 nqs %8.1f MB/s  iconv %8.1f MB/s  ratio %.2f\n", label, nqs_name,
           mb / c, mb / d, d / c);
    iconv_close(to);
    iconv_close(from);
    nqs_cs_free(cs);
    return true;
}

}  // namespace

int main() {
    std::string western =
        make_text({"The caf\xC3\xA9 on the Stra\xC3\x9F"
                   "e serves cr\xC3\xA8me "
                   "br\xC3\xBBl\xC3\xA9"
                   "e for 4,50 \xE2\x82\xAC \xE2\x80\x94 ",
                   "na\xC3\xAFve fa\xC3\xA7"
                   "ade, \xC2\xBF"
                   "qu\xC3\xA9? ",
                   "plain ASCII text with numbers 1234567890 and punctuation. "});
    std::string chinese =
        make_text({"\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 mixed with "
                   "ASCII, ",
                   "\xE7\xBD\x91\xE7\xBB\x9C\xE5\xAE\x89\xE5\x85\xA8\xE6\x9C\x8D"
                   "\xE5\x8A\xA1\xE5\x99\xA8 ",
                   "caf\xC3\xA9 \xE2\x82\xAC 2024 ", "\xF0\x9F\x98\x80 ",
                   "\xE3\x81\x82\xE3\x81\x84 \xEA\xB0\x80 "});
    printf("1 MB mixed text, best of 15 runs; ratio = iconv time / nqs time\n");
    bool ok = pair("western mixed text", "CP1252", "CP1252", western);
    ok = pair("chinese mixed text", "GB18030", "GB18030", chinese) && ok;
    return ok ? 0 : 1;
}
