// The common opening and ending of the proxy question handlers: lending a caching allocator and
// making the answer, logging a question that could not be handled, and turning a failed transaction into a 500 answer (or, when even that fails, a
// severe-error answer that is dropped). The answer belongs to the caller until it is either
// handed out through answerOut or deleted here.
#pragma once

#include <cstdint>

class GTWCachingAllocator;
class GTWCachingAllocatorPool;
class GTWProxyIFMessage;
class GTWSharedMemAllocator;
class GTWWebTransAnswerMarshaller;

// Lends an allocator from pool and makes an empty answer in memory. On failure nothing is kept,
// the failure is logged and 0x35F0200C returned; on success the caller returns the allocator.
uint32_t gtw_open_answer(GTWCachingAllocatorPool& pool, GTWSharedMemAllocator& memory,
                         GTWCachingAllocator** allocator, GTWWebTransAnswerMarshaller** answer);

// Logs that a question was not handled, with its status.
void gtw_log_not_handled(uint32_t status);

// Settles the answer of a transaction that ended with status: a failure is logged and answered
// with response code 500; the answer is handed out when the status ends up 0 and deleted
// otherwise. Returns the final status.
uint32_t gtw_settle_answer(uint32_t status, GTWWebTransAnswerMarshaller* answer,
                           GTWProxyIFMessage** answerOut);
