/*
 * Starts one crypto context for the process and builds encryption, decryption and random bytes on
 * it. The class methods and the random functions go through ensure_started, which reads the
 * compliance setting and starts the context on first use, while the C encryption functions refuse
 * until a start has succeeded. Each encryption or decryption makes its own cipher context, and
 * ciphertext passes in and out as base64 text. Callers get a status code; the kit's error detail
 * goes to the log.
 */
#include "webruntime/webcore/vrw_icc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ksutil/ksutil.h"
#include "platform/ksutil/settings.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kMsgCallError = 0x38AD54C5;    // NTXKQ1221E  ... calling %s.  Error: %s.
constexpr uint32_t kMsgCallNoDetail = 0x38AD54C6;  // NTXKQ1222E

// Set before the mode is chosen and left set when a later step of init fails, so a non-null
// pointer does not prove a finished start. g_initialised does.
std::atomic<ICC_t*> g_context{nullptr};
std::atomic<bool> g_initialised{false};
// This flag and the status below are written inside g_load_once and read only after it, so they
// need no atomics.
bool g_fips_wanted = false;
uint32_t g_fips_load_status = 0;
std::once_flag g_load_once;
std::once_flag g_start_once;

// The compliance text: the utility library's mode, or else any other text configured for it
// (such as "FIPS"), which is a setting that does not ask for FIPS.
std::string compliance_text(bool* present) {
    const char* mode = getCompliance();
    if (mode != nullptr) {
        *present = true;
        return mode;
    }
    std::string raw;
    *present = ks_settings_get("ksutil", "compliance", &raw);
    return raw;
}

// The C start functions and the automatic start share one flag, so only the first caller's
// arguments count. Concurrent callers wait in call_once until that start is done, and because a
// failure aborts the process, a return means that the start succeeded.
void start_once(bool fips, bool fallBack) {
    std::call_once(g_start_once, [fips, fallBack] {
        if (VRWICC::init(fips, fallBack) != 0) {
            std::abort();
        }
    });
}

// Starts the context in the configured mode unless it runs already.
ICC_t* ensure_started() {
    if (!g_initialised.load(std::memory_order_acquire)) {
        bool fips = false;
        uint32_t st = VRWICC::loadFIPSMode(fips);
        // A missing setting asks for FIPS mode too: fips is then false but st is
        // VRWICC_NO_COMPLIANCE. The fall-back lets a kit without FIPS support start in ordinary
        // mode.
        start_once(fips || st != 0, true);
    }
    return g_context.load(std::memory_order_acquire);
}

// Releases the cipher context on every way out of encrypt and decrypt. The pointer stays null
// until start_cipher has made a context, and then there is nothing to release.
struct CipherCtx {
    ICC_t* ctx;
    ICC_EVP_CIPHER_CTX* c;
    ~CipherCtx() {
        if (c != nullptr) {
            ICC_EVP_CIPHER_CTX_cleanup(ctx, c);
            ICC_EVP_CIPHER_CTX_free(ctx, c);
        }
    }
};

// Looks the cipher up, makes a context and starts it with the key (no IV). The name of the
// failing call, or null.
const char* start_cipher(ICC_t* ctx, CipherCtx& cc, const char* key, const char* cipherName,
                         bool encrypt) {
    const ICC_EVP_CIPHER* cipher =
        cipherName != nullptr ? ICC_EVP_get_cipherbyname(ctx, cipherName) : nullptr;
    if (cipher == nullptr) {
        return "ICC_EVP_get_cipherbyname";
    }
    cc.c = ICC_EVP_CIPHER_CTX_new(ctx);
    if (cc.c == nullptr) {
        return "ICC_EVP_CIPHER_CTX_new";
    }
    ICC_EVP_CIPHER_CTX_init(ctx, cc.c);
    const char* init = encrypt ? "ICC_EVP_EncryptInit" : "ICC_EVP_DecryptInit";
    // A key text shorter than the cipher's key would be read past its end.
    size_t need = static_cast<size_t>(ICC_EVP_CIPHER_key_length(ctx, cipher));
    // The length is taken up to the first zero byte, so the key has to be text. DES-EDE3, for
    // example, needs 24 characters; a refusal is reported under the name of the init call that was
    // not made.
    if (key == nullptr || std::strlen(key) < need) {
        return init;
    }
    auto k = reinterpret_cast<const unsigned char*>(key);
    int ok = encrypt ? ICC_EVP_EncryptInit(ctx, cc.c, cipher, k, nullptr)
                     : ICC_EVP_DecryptInit(ctx, cc.c, cipher, k, nullptr);
    return ok == 1 ? nullptr : init;
}

// Reduces a failed kit call to the one status callers see. The name of the call survives only in
// the log.
uint32_t fail(const char* call) {
    if (VRWICC::initialized()) {
        VRWICC::logError(call);
    }
    return VRWICC_FAILURE;
}

}  // namespace

bool VRWICC::initialized() { return g_initialised.load(std::memory_order_acquire); }

ICC_t* VRWICC::getContext() { return g_context.load(std::memory_order_acquire); }

uint32_t VRWICC::loadFIPSMode(bool& fips) {
    std::call_once(g_load_once, [] {
        bool present = false;
        std::string text = compliance_text(&present);
        if (!present) {
            g_fips_load_status = VRWICC_NO_COMPLIANCE;
            g_fips_wanted = false;
        } else {
            g_fips_load_status = 0;
            g_fips_wanted = text == "fips";
        }
    });
    fips = g_fips_wanted;
    return g_fips_load_status;
}

void VRWICC::logInitError(const char* callName, const ICC_STATUS& status) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, VRW_SVC_ERROR, kMsgCallError, "%s%s", callName, status.desc);
}

void VRWICC::logError(const char* callName) {
    ICC_t* ctx = getContext();
    unsigned long e = ICC_ERR_get_error(ctx);
    if (e != 0) {
        // The kit's call is given no buffer length, so this size must hold its longest text.
        char text[256];
        ICC_ERR_error_string(ctx, e, text);
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, VRW_SVC_ERROR, kMsgCallError, "%s%s", callName, text);
    } else {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, VRW_SVC_ERROR, kMsgCallNoDetail, "%s", callName);
    }
}

uint32_t VRWICC::init(bool fips, bool fallBack) {
    ICC_STATUS st{};
    ICC_t* ctx = ICC_Init(&st, nullptr);
    if (ctx == nullptr) {
        logInitError("ICC_Init", st);
        return VRWICC_FAILURE;
    }
    g_context.store(ctx, std::memory_order_release);
    bool off = !fips;
    if (fips) {
        // The status is cleared before each further kit call, so the codes checked afterwards
        // belong to that call.
        std::memset(&st, 0, sizeof st);
        ICC_SetValue(ctx, &st, ICC_FIPS_APPROVED_MODE, "on");
        if (st.majRC != ICC_OK) {
            // Only the answer that FIPS is not available, and only with fallBack, leads to
            // ordinary mode. Any other failure ends the start, so a broken FIPS set-up is not
            // passed over silently.
            if (st.majRC == ICC_ERROR && st.minRC == ICC_FIPS_NOT_AVAILABLE && fallBack) {
                off = true;
            } else {
                logInitError("ICC_SetValue(ICC_FIPS_APPROVED_MODE, on)", st);
                return VRWICC_FAILURE;
            }
        }
    }
    // Ordinary mode is set explicitly, whether it was asked for or is the fall-back.
    if (off) {
        std::memset(&st, 0, sizeof st);
        ICC_SetValue(ctx, &st, ICC_FIPS_APPROVED_MODE, "off");
        if (st.majRC != ICC_OK) {
            logInitError("ICC_SetValue(ICC_FIPS_APPROVED_MODE, off)", st);
            return VRWICC_FAILURE;
        }
    }
    std::memset(&st, 0, sizeof st);
    ICC_Attach(ctx, &st);
    if (st.majRC == ICC_ERROR) {
        logInitError("ICC_Attach", st);
        return VRWICC_FAILURE;
    }
    // Stored last and with release order: a thread that sees the flag set also sees the context
    // pointer and the finished set-up.
    g_initialised.store(true, std::memory_order_release);
    return 0;
}

uint32_t VRWICC::encrypt(const char* key, const char* cipherName, const unsigned char* data,
                         uint32_t len, char** text, uint32_t* textLen) {
    ICC_t* ctx = ensure_started();
    // A null data pointer is accepted when len is 0; a padded block cipher then still produces one
    // block.
    if (ctx == nullptr || text == nullptr || textLen == nullptr || (data == nullptr && len != 0)) {
        return VRWICC_FAILURE;
    }
    CipherCtx cc{ctx, nullptr};
    if (const char* call = start_cipher(ctx, cc, key, cipherName, true)) {
        return fail(call);
    }
    // Padding adds at most one cipher block, which the 64 extra bytes cover. The sum is formed in
    // 64 bits so that it cannot wrap.
    auto* out = static_cast<unsigned char*>(xmalloc(uint64_t{len} + 64));
    int n1 = 0;
    int n2 = 0;
    if (ICC_EVP_EncryptUpdate(ctx, cc.c, out, &n1, data, static_cast<int>(len)) != 1) {
        std::free(out);
        return fail("ICC_EVP_EncryptUpdate");
    }
    // The final step writes behind the n1 bytes already made. With an 8-byte block, 10 bytes of
    // data give n1 = 8 and n2 = 8, so 16 bytes are encoded as 24 base64 characters.
    if (ICC_EVP_EncryptFinal(ctx, cc.c, out + n1, &n2) != 1) {
        std::free(out);
        return fail("ICC_EVP_EncryptFinal");
    }
    uint32_t outLen = static_cast<uint32_t>(n1 + n2);
    *text = base64_std_encode(out, outLen);
    *textLen = static_cast<uint32_t>(std::strlen(*text));
    std::free(out);
    return 0;
}

uint32_t VRWICC::decrypt(const char* key, const char* cipherName, const char* text,
                         uint32_t textLen, unsigned char** data, uint32_t* dataLen) {
    if (text == nullptr || textLen == 0 || data == nullptr || dataLen == nullptr) {
        return VRWICC_FAILURE;
    }
    unsigned char* raw = nullptr;
    uint32_t rawLen = 0;
    base64_std_decode(text, textLen, &raw, &rawLen);
    // Text that decodes to nothing is refused before the context is started or the key looked at.
    // free accepts the null pointer.
    if (raw == nullptr || rawLen == 0) {
        std::free(raw);
        return VRWICC_FAILURE;
    }
    ICC_t* ctx = ensure_started();
    if (ctx == nullptr) {
        std::free(raw);
        return VRWICC_FAILURE;
    }
    CipherCtx cc{ctx, nullptr};
    if (const char* call = start_cipher(ctx, cc, key, cipherName, false)) {
        std::free(raw);
        return fail(call);
    }
    // The update may hold back one block for the padding check and the final step adds at
    // most one; one block of slack beyond the input covers both.
    auto* out = static_cast<unsigned char*>(xmalloc(uint64_t{rawLen} + 64));
    int n1 = 0;
    int n2 = 0;
    const char* call = nullptr;
    if (ICC_EVP_DecryptUpdate(ctx, cc.c, out, &n1, raw, static_cast<int>(rawLen)) != 1) {
        call = "ICC_EVP_DecryptUpdate";
    } else if (ICC_EVP_DecryptFinal(ctx, cc.c, out + n1, &n2) != 1) {
        call = "ICC_EVP_DecryptFinal";
    }
    // The decoded input is no longer needed whichever way the two steps went. On failure the
    // output is dropped as well, and the caller's pointers stay as they were.
    std::free(raw);
    if (call != nullptr) {
        std::free(out);
        return fail(call);
    }
    // The zero byte falls into the slack and is not counted in dataLen, so a decrypted text can be
    // used as a C string.
    out[n1 + n2] = 0;
    *data = out;
    *dataLen = static_cast<uint32_t>(n1 + n2);
    return 0;
}

uint32_t VRWRandom::random(unsigned char* buffer, uint32_t count) {
    if (count == 0 || buffer == nullptr) {
        return VRW_RANDOM_INVALID_ARG;
    }
    ICC_t* ctx = VRWICCGetContext();
    if (ctx == nullptr) {
        return VRW_RANDOM_NO_CONTEXT;
    }
    if (ICC_RAND_bytes(ctx, buffer, static_cast<int>(count)) == 1) {
        return 0;
    }
    VRWICC::logError("ICC_RAND_bytes");
    return VRWICC_FAILURE;
}

extern "C" {

// Strict form: when FIPS is asked for and the kit cannot provide it, the process ends.
// VRWICCInitAutoFips differs only in taking the fall-back.
void VRWICCInit(int fips) { start_once(fips != 0, false); }

void VRWICCInitAutoFips(int fips) { start_once(fips != 0, true); }

ICC_t* VRWICCGetContext() { return ensure_started(); }

uint32_t VRWICCLoadFIPSMode(int* fips) {
    bool f = false;
    uint32_t st = VRWICC::loadFIPSMode(f);
    // Without a compliance setting the caller's variable is left as it was, unlike in the class
    // method, which writes it in either case.
    if (st == 0 && fips != nullptr) {
        *fips = f ? 1 : 0;
    }
    return st;
}

uint32_t VRWICCEncrypt(const char* key, const char* cipherName, const unsigned char* data,
                       uint32_t len, char** text, uint32_t* textLen) {
    // Checked here because VRWICC::encrypt would start the context by itself.
    if (!VRWICC::initialized()) {
        return VRWICC_FAILURE;
    }
    return VRWICC::encrypt(key, cipherName, data, len, text, textLen);
}

uint32_t VRWICCDecrypt(const char* key, const char* cipherName, const char* text,
                       uint32_t textLen, unsigned char** data, uint32_t* dataLen) {
    if (!VRWICC::initialized()) {
        return VRWICC_FAILURE;
    }
    return VRWICC::decrypt(key, cipherName, text, textLen, data, dataLen);
}

void VRWICCLogError(const char* callName) {
    if (VRWICC::initialized()) {
        VRWICC::logError(callName);
    }
}

uint32_t vrw_get_random_bytes(unsigned char* buffer, uint32_t count) {
    return VRWRandom::random(buffer, count);
}

uint32_t vrw_get_random_int() {
    unsigned char b[4] = {0, 0, 0, 0};
    // A caller that must tell a failure from a drawn 0 needs vrw_get_random_bytes, which returns a
    // status.
    if (VRWRandom::random(b, 4) != 0) {
        return 0;
    }
    // Built by shifts, so the result does not depend on the machine's byte order: bytes 1, 2, 3, 4
    // give 0x04030201.
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

}  // extern "C"
