// The runtime's one crypto-kit context and what is built on it: the choice of FIPS-approved
// mode, symmetric encryption of texts by cipher name with base64 text as the ciphertext
// form, and random bytes. VRWICC owns the process-wide context, which is started once and
// never released; the texts and buffers handed out belong to the caller (free).
#pragma once

#include <cstdint>

#include "platform/trvkit/icc.h"

inline constexpr uint32_t VRWICC_FAILURE = 0x38ad54c4;        // NTXKQ1220E
inline constexpr uint32_t VRWICC_NO_COMPLIANCE = 0x38ad509c;  // no compliance setting
inline constexpr uint32_t VRW_RANDOM_INVALID_ARG = 0x38cfc19c;
inline constexpr uint32_t VRW_RANDOM_NO_CONTEXT = 0x38cf0096;

class VRWICC {
  public:
    static bool initialized();
    // The current context, or null before a start-up.
    static ICC_t* getContext();
    // Reads the compliance setting once: 0, or VRWICC_NO_COMPLIANCE when there is none;
    // fips is always written (true exactly when the setting is "fips").
    static uint32_t loadFIPSMode(bool& fips);
    // Starts the context: 0, or VRWICC_FAILURE (logged). With fallBack, FIPS mode that the
    // kit cannot provide becomes the ordinary mode.
    static uint32_t init(bool fips, bool fallBack);
    // Encrypts len bytes with the cipher and the key text (at least the cipher's key length;
    // no IV, the cipher's own padding) into a new standard-base64 text.
    static uint32_t encrypt(const char* key, const char* cipherName, const unsigned char* data,
                            uint32_t len, char** text, uint32_t* textLen);
    // Decrypts a base64 text into a new buffer: the plaintext and a zero byte.
    static uint32_t decrypt(const char* key, const char* cipherName, const char* text,
                            uint32_t textLen, unsigned char** data, uint32_t* dataLen);
    // Logs the kit's pending error for a failed call (NTXKQ1221E, or NTXKQ1222E for none).
    static void logError(const char* callName);
    static void logInitError(const char* callName, const ICC_STATUS& status);
};

class VRWRandom {
  public:
    // 0; VRW_RANDOM_INVALID_ARG for a count of 0; VRW_RANDOM_NO_CONTEXT; VRWICC_FAILURE.
    static uint32_t random(unsigned char* buffer, uint32_t count);
};

extern "C" {
// Start the context once for the process (the first start-up of any kind decides the mode);
// a failed start-up ends the process.
void VRWICCInit(int fips);
void VRWICCInitAutoFips(int fips);
// The context, started first in the configured mode when not yet started.
ICC_t* VRWICCGetContext();
uint32_t VRWICCLoadFIPSMode(int* fips);
// VRWICC_FAILURE at once when the context is not started.
uint32_t VRWICCEncrypt(const char* key, const char* cipherName, const unsigned char* data,
                       uint32_t len, char** text, uint32_t* textLen);
uint32_t VRWICCDecrypt(const char* key, const char* cipherName, const char* text,
                       uint32_t textLen, unsigned char** data, uint32_t* dataLen);
void VRWICCLogError(const char* callName);

uint32_t vrw_get_random_bytes(unsigned char* buffer, uint32_t count);
// Four random bytes, the first lowest; 0 when the generator fails.
uint32_t vrw_get_random_int();
}
