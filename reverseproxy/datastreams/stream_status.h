// Status codes of the reverse proxy's byte streams. Every stream operation that can fail returns
// one of these (or a code handed up unchanged from a stream below); 0 is success. The texts are
// the runtime's catalogue rows of the same ids.
#pragma once

#include <cstdint>

namespace kswstatus {

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kEndOfByteStream = 0x38ad50ac;   // NTXKQ0172E input ended early
inline constexpr uint32_t kStopChildFailed = 0x38ad50ad;   // NTXKQ0173E (errno %d)
inline constexpr uint32_t kOpenPipeFailed = 0x38ad50af;    // NTXKQ0175E (errno %d)
inline constexpr uint32_t kForkFailed = 0x38ad50b0;        // NTXKQ0176E (errno %d)
inline constexpr uint32_t kOpenFileFailed = 0x38ad52f0;    // NTXKQ0752E (%s, %d)
inline constexpr uint32_t kResetFilePointer = 0x38ad52f1;  // NTXKQ0753E (%d)
inline constexpr uint32_t kCloseFileFailed = 0x38ad52f2;   // NTXKQ0754E (%d)
inline constexpr uint32_t kClosePipeEnds = 0x38ad52f4;     // NTXKQ0756E
inline constexpr uint32_t kCreateSocket = 0x38ad541a;      // NTXKQ1050E (%d)
inline constexpr uint32_t kBindSocket = 0x38ad541b;        // NTXKQ1051E (port, errno)
inline constexpr uint32_t kConnectFailed = 0x38ad541e;     // NTXKQ1054E
inline constexpr uint32_t kReadSocket = 0x38ad541f;        // NTXKQ1055E
inline constexpr uint32_t kWriteSocket = 0x38ad5420;       // NTXKQ1056E
inline constexpr uint32_t kCloseSocket = 0x38ad5421;       // NTXKQ1057E
inline constexpr uint32_t kSelectFailed = 0x38ad5422;      // NTXKQ1058E
inline constexpr uint32_t kSocketTimeout = 0x38ad5423;     // NTXKQ1059E reads and writes
inline constexpr uint32_t kSetSockOpt = 0x38ad5428;        // NTXKQ1064E (%d)
inline constexpr uint32_t kGetSockOpt = 0x38ad5429;        // NTXKQ1065E (%d)
inline constexpr uint32_t kSocketDetails = 0x38ad542a;     // NTXKQ1066E (%d)
inline constexpr uint32_t kNoLocalAddress = 0x14c527c7;    // no local address could be bound
inline constexpr uint32_t kNoMemory = 0x38cf0096;          // NTXWA0150E
inline constexpr uint32_t kBadPostBody = 0x38cf0460;       // NTXWA1120E misformatted body
inline constexpr uint32_t kNotSupported = 0x38cfc1ad;      // the stream lacks the operation

}  // namespace kswstatus
