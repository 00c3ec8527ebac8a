// Request data for the policy's rules: a query string and a form body of any bytes, read into
// their argument tables as the plug-in's request reads them, each value of one argument made an
// element of the rule's container text. The text must always be well-formed XML with one
// element per value, whatever the values hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webplugin/core/http/http_parser.h"
#include "webplugin/proxy/module/modules/boolean-rules/rules_adi.h"
#include "webruntime/soap/vrwsoap_xml.h"

namespace {

GTWBufferCursor cursorOver(const std::string& s) {
    GTWBufferCursor c;
    c.set(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int32_t>(s.size()));
    return c;
}

// The container text is well-formed and has as many elements as there were values. Bytes
// above 0x7f are taken as Latin-1: a value the browser's character set could not decode is
// passed on as it came.
void checkText(const std::string& xml, size_t values) {
    const std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>" + xml + "</r>";
    std::string error;
    auto root = vrwsoap_parse_xml(doc, &error);
    if (root == nullptr || root->children.size() != values)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size > 8192 ? 8192 : size);
    const std::string container = "VRVX_qs_a";
    {
        GTWArgTable query;
        GTWBufferCursor cursor = cursorOver(input);
        if (GTWHTTPParser::parseArgSet(cursor, &query) == 0) {
            std::string xml;
            size_t values = 0;
            GTWStringRef raw;
            GTWNCPString decoded;
            for (uint32_t st = query.find(GTWStringRef("a"), raw); st == 0; st = query.findNext(raw)) {
                if (GTWHTTPParser::decodeFormValue(raw, &decoded) != 0)
                    break;
                gtw_rules_adi_append(&xml, container, decoded.getData(),
                                     static_cast<size_t>(decoded.getLen()));
                ++values;
            }
            checkText(xml, values);
        }
    }
    {
        GTWPostArgTable form;
        GTWBufferCursor cursor = cursorOver(input);
        if (GTWHTTPParser::parsePostDataSet(cursor, &form) == 0) {
            std::string xml;
            size_t values = 0;
            GTWNCPStringRef value;
            for (uint32_t st = form.find(GTWStringRef("a"), value); st == 0; st = form.findNext(value)) {
                gtw_rules_adi_append(&xml, "VRVX_pb_a", value.getData(),
                                     static_cast<size_t>(value.getLen()));
                ++values;
            }
            checkText(xml, values);
        }
    }
    return 0;
}
