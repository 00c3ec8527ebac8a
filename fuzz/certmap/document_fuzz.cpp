// The certificate document writer over arbitrary certificate elements: every element named,
// values of any bytes and lengths; the document must always be well-formed XML, and its
// principal must keep the subject DN's RDN and attribute separators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "webruntime/authn/modules/certmapauthn/cert_document.h"

namespace {

class Errors : public xercesc::HandlerBase {
  public:
    void error(const xercesc::SAXParseException&) override { failed = true; }
    void fatalError(const xercesc::SAXParseException&) override { failed = true; }
    bool failed = false;
};

// The RDN and attribute separators of a DN text: ',' and '+' that no backslash escapes.
size_t separators(const char* p, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '\\') {
            ++i;
        } else if (p[i] == ',' || p[i] == '+') {
            ++count;
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static VRWTRVkitAttrMap* map = [] {
        xercesc::XMLPlatformUtils::Initialize();
        auto* m = new VRWTRVkitAttrMap;
        std::string all;
        for (const auto& row : vrw_trvkit_attr_table) all += row.name;
        m->initialize(all);
        return m;
    }();
    // Elements: 1 byte identifier offset from 600, 1 byte length (255: negative, 254: 0),
    // then the value up to the next 0xFF 0xFE pair.
    std::vector<std::string> values;
    std::vector<vrw_cert_elem_t> items;
    std::vector<std::pair<int32_t, int32_t>> heads;
    size_t p = 0;
    while (p + 2 <= size && heads.size() < 64) {
        int32_t id = 600 + data[p];
        int32_t length = data[p + 1] == 255 ? -1 : data[p + 1] == 254 ? 0 : data[p + 1];
        p += 2;
        size_t e = p;
        while (e + 1 < size && !(data[e] == 0xFF && data[e + 1] == 0xFE)) ++e;
        if (e + 1 >= size) e = size;
        values.emplace_back(reinterpret_cast<const char*>(data + p), e - p);
        heads.emplace_back(id, length);
        p = e + 2;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        items.push_back({heads[i].first, values[i].c_str(), heads[i].second});
    }
    vrw_cert_info_t info{static_cast<uint32_t>(items.size()), 0, items.data()};
    VRWXMLCertificate doc;
    doc.import(*map, info);
    xercesc::MemBufInputSource in(reinterpret_cast<const XMLByte*>(doc.text().data()),
                                  doc.text().size(), "certificate");
    xercesc::SAXParser parser;
    Errors errors;
    parser.setErrorHandler(&errors);
    parser.setDoNamespaces(true);
    parser.parse(in);
    if (errors.failed) {
        abort();
    }
    // The principal (the first subject DN) has the separators its certificate text has: no
    // escape in it decodes to a new RDN or attribute.
    for (const auto& e : items) {
        if (e.type != 616) {
            continue;
        }
        const std::string& t = doc.text();
        const std::string open =
            "<stsuuser:Principal>\n    <stsuuser:Attribute name=\"name\">\n"
            "      <stsuuser:Value>";
        size_t b = t.find(open) + open.size();
        size_t n = t.find("</stsuuser:Value>", b) - b;
        const char* v = static_cast<const char*>(e.value);
        if (separators(t.data() + b, n) != separators(v, std::strlen(v))) {
            abort();
        }
        break;
    }
    return 0;
}
