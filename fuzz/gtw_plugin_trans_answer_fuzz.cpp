// Arbitrary bytes as a web-transaction answer, applied to a transaction that records the calls.
#include <cstdint>

#include "gtw_fuzz_shared_mem.h"
#include "webplugin/msg/plugin/web_trans_answer_unmarshaller.h"
#include "webplugin/plugin/core/recording_transaction_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready =
        GTWWebTransAnswerUnmarshaller::initializeMemMgr(6, 0x35F02F96u, 10) == 0;
    GTWFuzzArea area;
    if (!ready || !area.load(data, size))
        return 0;
    GTWRecTransaction t;
    t.req.setSSL(new GTWRecSSLSession(&t.rec));
    GTWWebTransAnswerUnmarshaller reader;
    reader.unmarshal(area.it, &t);
    return t.rec.calls.size() > 100000 ? 1 : 0;
}
