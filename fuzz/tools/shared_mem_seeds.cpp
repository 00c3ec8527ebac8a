// Writes seed inputs of gtw_shared_mem_fuzz with the element writer itself: regions of
// valid elements of several lengths, and near-valid copies (cut short, one length or
// link byte changed).
//   usage: gtw_shared_mem_seeds <output dir>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "webplugin/core/memory/shared_mem.h"

namespace {

void save(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// A region holding one element per entry of lengths, each filled with its index.
std::vector<uint8_t> region(const std::vector<int32_t>& lengths) {
    GTWLocalMem mem;
    mem.create(nullptr, 0, 4096);
    const std::vector<uint8_t> zeros(4096);
    mem.write(0, 4096, zeros.data());
    GTWSharedMemAllocator alloc;
    alloc.initialize(&mem, 0, 4096);
    for (size_t i = 0; i < lengths.size(); ++i) {
        void* data = nullptr;
        if (alloc.allocate(lengths[i], &data) != 0) {
            break;
        }
        for (int32_t k = 0; k < lengths[i]; ++k) {
            static_cast<uint8_t*>(data)[k] = static_cast<uint8_t>(i + 1);
        }
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(alloc.getLength()));
    mem.read(0, alloc.getLength(), bytes.data());
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output dir>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const std::vector<std::vector<int32_t>> shapes = {
        {0}, {1}, {3}, {8}, {100}, {1, 2, 3, 4, 5}, {0, 0, 0}, {7, 64, 1, 255}, {1000, 1}};
    for (size_t s = 0; s < shapes.size(); ++s) {
        std::vector<uint8_t> bytes = region(shapes[s]);
        const std::string stem = out + "/region" + std::to_string(s);
        save(stem, bytes);
        if (bytes.size() > 1) {
            save(stem + "_cut", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
            std::vector<uint8_t> changed = bytes;
            changed[0] ^= 0x80;
            save(stem + "_len", changed);
            changed = bytes;
            changed[changed.size() > 4 ? 4 : 1] ^= 0x7F;
            save(stem + "_link", changed);
        }
    }
    return 0;
}
