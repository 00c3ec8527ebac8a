// UUIDs: the one implementation for the whole system.
//
// A UUID is 16 bytes whose integer fields are in the machine's byte order.
// ks_uuid_create makes random (version 4) UUIDs from the kernel's random
// source, so they cannot be predicted; the text form and the parser are the
// usual 8-4-4-4-12 lower-case hexadecimal ones. Every operation reports
// through a status out-argument (which may be null); on failure the out
// values are left unchanged.
#pragma once

#include <cstdint>

struct ks_uuid_t {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};
static_assert(sizeof(ks_uuid_t) == 16);

inline constexpr uint32_t KS_UUID_S_OK = 0;
inline constexpr uint32_t KS_UUID_S_BAD_VARIANT = 0x16C9A088;  // top three bits of byte 8 are 111
inline constexpr uint32_t KS_UUID_S_NO_ADDRESS = 0x16C9A08B;   // no network adapter address
inline constexpr uint32_t KS_UUID_S_INTERNAL_ERROR = 0x16C9A08D;  // random source failed
inline constexpr uint32_t KS_UUID_S_INVALID_STRING = 0x16C9A08F;  // text is not a UUID
inline constexpr uint32_t KS_UUID_S_NO_MEMORY = 0x16C9A090;

// A new random UUID: version 4 in the top four bits of time_hi_and_version,
// variant 10 in the top two bits of clock_seq_hi_and_reserved.
void ks_uuid_create(ks_uuid_t* uuid, uint32_t* status);
// All 16 bytes 0.
void ks_uuid_create_nil(ks_uuid_t* uuid, uint32_t* status);

// 36 lower-case characters "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x"
// in a new 37-byte text freed with ks_uuid_string_free. With no out pointer
// nothing is done and the status is 0.
void ks_uuid_to_string(const ks_uuid_t* uuid, char** text, uint32_t* status);
// Frees the text and sets the pointer to null (also accepts null).
void ks_uuid_string_free(char** text, uint32_t* status);

// Parses the standard form (hexadecimal digits in either case), or the older
// form "%8x%4x.%2x.%2x.%2x.%2x.%2x.%2x.%2x.%2x" when character 8 is not "-".
// Null or "" gives the nil UUID. A length other than 36, or a field that is
// not exactly its number of hexadecimal digits, gives KS_UUID_S_INVALID_STRING;
// a bad variant gives KS_UUID_S_BAD_VARIANT.
void ks_uuid_from_string(const char* text, ks_uuid_t* uuid, uint32_t* status);

// 1 when equal, else 0.
int ks_uuid_equal(const ks_uuid_t* a, const ks_uuid_t* b, uint32_t* status);
// 1 when all 16 bytes are 0, else 0.
int ks_uuid_is_nil(const ks_uuid_t* uuid, uint32_t* status);
// -1, 0 or 1, comparing the fields in order as unsigned numbers. A null UUID
// counts as nil and sorts first among unequal ones. A bad variant gives -1.
int ks_uuid_compare(const ks_uuid_t* a, const ks_uuid_t* b, uint32_t* status);
// 16-bit hash of the 16 bytes.
uint16_t ks_uuid_hash(const ks_uuid_t* uuid, uint32_t* status);

// The first non-loopback network adapter's hardware address.
void ks_get_802_addr(uint8_t address[6], uint32_t* status);
