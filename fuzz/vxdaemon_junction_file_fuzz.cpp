// Arbitrary bytes as a junction file: the reader (expat in 512-byte passes) and the junction
// entry fill a definition, which the writer then writes back out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reverseproxy/daemon/junctions/database/conversion/ifile.h"
#include "reverseproxy/daemon/junctions/database/conversion/ksvxjuncent.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> copy(data, data + size);
    FILE* in = size != 0 ? fmemopen(copy.data(), size, "r") : fopen("/dev/null", "r");
    if (in == nullptr) {
        return 0;
    }
    JunctionDefinition d;
    try {
        ifile reader(in, true);
        ksVXjuncent entry(&reader, &d);
        entry.Read();
    } catch (migrationException_&) {
        return 0;
    }
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (out != nullptr) {
        try {
            ifile writer(out, false);
            ksVXjuncent entry(&writer, d.point, &d);
            entry.Write();
            writer.finishWrite(false);
        } catch (migrationException_&) {
        }
        fclose(out);
        free(text);
    }
    return 0;
}
