// The common ending of the proxy question handlers: logging a question that could not be
// handled, and turning a failed transaction into a 500 answer (or, when even that fails, a
// severe-error answer that is dropped). The answer belongs to the caller until it is either
// handed out through answerOut or deleted here.
#pragma once

#include <cstdint>

class GTWProxyIFMessage;
class GTWWebTransAnswerMarshaller;

// Logs that a question was not handled, with its status.
void gtw_log_not_handled(uint32_t status);

// Settles the answer of a transaction that ended with status: a failure is logged and answered
// with response code 500; the answer is handed out when the status ends up 0 and deleted
// otherwise. Returns the final status.
uint32_t gtw_settle_answer(uint32_t status, GTWWebTransAnswerMarshaller* answer,
                           GTWProxyIFMessage** answerOut);
