// Build-time generator of the code-set table files and the aliases file.
// The mappings are taken from the C library's converters (iconv), so that a
// table converts every mappable character as the system converter does.
//
//   nqs_mktables <output directory>
// GCC 12 reports a false free-nonheap-object on inlined vector copies here.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Builds one binary table file per entry of kSpecs and then a text file of aliases. For each code
// set, main opens a pair of converters, lets the generator chosen by the kind fill a Table, and
// writes it out. A generator first calls begin, then adds data to the mapping area and stores the
// returned numbers in the fixed part, so the data must be added before anything can refer to it.
// Code points without a mapping are carried as kNone in memory and mostly written as 0xFFFF. A
// missing converter, an overflowing table or a failed write ends the whole run with an error
// status.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// The tables follow each other without gaps: F has 256 two-byte entries from 224, T 256 two-byte
// entries from 736, and L 256 single bytes from 1248, which ends at 1504.
constexpr size_t kHeader = 1504;  // fixed part: header, F, T and L tables

// kind selects the generator in main and is not always the number stored in the file: 8 is written
// as a kind 1 table with another substitute byte.
struct Spec {
    const char* name;   // canonical name: file name and name field
    const char* iconv;  // converter name
    int kind;
};

const Spec kSpecs[] = {
    {"CP1252", "CP1252", 1},
    {"CP1250", "CP1250", 1},
    {"CP1251", "CP1251", 1},
    {"CP850", "IBM850", 1},
    {"ISO88591", "ISO-8859-1", 1},
    {"ISO88592", "ISO-8859-2", 1},
    {"ISO885915", "ISO-8859-15", 1},
    {"KOI8R", "KOI8-R", 1},
    {"CP037", "IBM037", 8},
    {"CP932", "CP932", 2},
    {"GBK", "GBK", 2},
    {"BIG5", "BIG5", 2},
    {"EUCKR", "EUC-KR", 2},
    {"EUCJP", "EUC-JP", 3},
    {"CP939", "IBM939", 4},
    {"GB18030", "GB18030", 10},
};

// Pairs of alias and canonical name. The second name must be one from kSpecs, since that is the
// name of the table file; nothing here checks it.
const char* kAliases[][2] = {
    {"1252", "CP1252"},
    {"WINDOWS1252", "CP1252"},
    {"1250", "CP1250"},
    {"WINDOWS1250", "CP1250"},
    {"1251", "CP1251"},
    {"WINDOWS1251", "CP1251"},
    {"850", "CP850"},
    {"IBM850", "CP850"},
    {"ISO885911987", "ISO88591"},
    {"LATIN1", "ISO88591"},
    {"ISOLATIN1", "ISO88591"},
    {"L1", "ISO88591"},
    {"28591", "ISO88591"},
    {"LATIN2", "ISO88592"},
    {"ISOLATIN2", "ISO88592"},
    {"28592", "ISO88592"},
    {"LATIN9", "ISO885915"},
    {"28605", "ISO885915"},
    {"20866", "KOI8R"},
    {"37", "CP037"},
    {"IBM037", "CP037"},
    {"EBCDICCPUS", "CP037"},
    {"932", "CP932"},
    {"WINDOWS31J", "CP932"},
    {"MSKANJI", "CP932"},
    // Web forms' "Shift_JIS" is Windows-31J: browsers encode and decode it as code page 932.
    {"SHIFTJIS", "CP932"},
    {"SJIS", "CP932"},
    {"CSSHIFTJIS", "CP932"},
    {"XSJIS", "CP932"},
    {"936", "GBK"},
    {"CP936", "GBK"},
    {"GB2312", "GBK"},
    {"950", "BIG5"},
    {"CP950", "BIG5"},
    {"949", "EUCKR"},
    {"51949", "EUCKR"},
    {"20932", "EUCJP"},
    {"51932", "EUCJP"},
    {"939", "CP939"},
    {"IBM939", "CP939"},
    {"54936", "GB18030"},
};

// Holds one converter in each direction and closes both at the end. It has to be passed by
// reference, as a copy would close the same handles a second time.
struct Conv {
    iconv_t dec, enc;
    explicit Conv(const char* name) {
        // Naming the byte order keeps a byte-order mark out of the data, so each code point is
        // exactly four bytes.
        dec = iconv_open("UTF-32LE", name);
        enc = iconv_open(name, "UTF-32LE");
        if (dec == reinterpret_cast<iconv_t>(-1) || enc == reinterpret_cast<iconv_t>(-1)) {
            fprintf(stderr, "nqs_mktables: no converter for %s\n", name);
            exit(1);
        }
    }
    ~Conv() {
        iconv_close(dec);
        iconv_close(enc);
    }
    // The one code point that the whole byte sequence decodes to, or kNone.
    uint32_t decode(const std::vector<uint8_t>& bytes) {
        // Puts the converter back in its initial state, so that a failed or shifted sequence
        // before this one has no effect.
        iconv(dec, nullptr, nullptr, nullptr, nullptr);
        char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()));
        size_t il = bytes.size();
        uint8_t outb[32];
        char* out = reinterpret_cast<char*>(outb);
        size_t ol = sizeof outb;
        // An incomplete sequence, such as a lead byte on its own, makes iconv fail, and so does an
        // invalid one.
        if (iconv(dec, &in, &il, &out, &ol) == static_cast<size_t>(-1) || il != 0) {
            return kNone;
        }
        // A converter may hold back a character that could combine with the next one; this call
        // makes it come out before the size is checked.
        if (iconv(dec, nullptr, nullptr, &out, &ol) == static_cast<size_t>(-1)) {
            return kNone;
        }
        // Two bytes that decode as two separate characters give eight bytes here and are refused,
        // so only a real two-byte code counts as a pair.
        if (sizeof outb - ol != 4) {
            return kNone;
        }
        // The top byte is widened before the shift, because shifting it by 24 as an int could
        // overflow.
        return outb[0] | (outb[1] << 8) | (outb[2] << 16) | (static_cast<uint32_t>(outb[3]) << 24);
    }
    // The bytes of one code point from the initial state, shift state closed.
    std::vector<uint8_t> encode(uint32_t cp) {
        // Starts each code point in the initial shift state, so the result does not depend on the
        // one before.
        iconv(enc, nullptr, nullptr, nullptr, nullptr);
        uint8_t inb[4] = {static_cast<uint8_t>(cp), static_cast<uint8_t>(cp >> 8),
                          static_cast<uint8_t>(cp >> 16), static_cast<uint8_t>(cp >> 24)};
        char* in = reinterpret_cast<char*>(inb);
        size_t il = 4;
        uint8_t outb[32];
        char* out = reinterpret_cast<char*>(outb);
        size_t ol = sizeof outb;
        if (iconv(enc, &in, &il, &out, &ol) == static_cast<size_t>(-1) || il != 0) {
            return {};
        }
        // Writes the sequence that returns to the initial state. In a shifted set such as IBM939 a
        // double-byte character therefore comes out as four bytes, 0x0E, two code bytes and 0x0F.
        if (iconv(enc, nullptr, nullptr, &out, &ol) == static_cast<size_t>(-1)) {
            return {};
        }
        return std::vector<uint8_t>(outb, outb + (sizeof outb - ol));
    }
};

// Surrogates are no characters of their own, so from_unicode leaves them unmapped without asking
// the converter.
bool surrogate(uint32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// A table file in the making: head is the fixed part, addressed by byte offset, and map grows
// behind it. Numbers are stored low byte first whatever machine runs the generator.
struct Table {
    std::vector<uint8_t> head = std::vector<uint8_t>(kHeader, 0);
    std::vector<uint8_t> map;  // mapping area at M = kHeader
    // Remembers the number of each block added through add_block, so that equal blocks are stored
    // once.
    std::map<std::vector<uint8_t>, uint32_t> blocks;

    void put16(size_t off, uint32_t v) {
        head[off] = static_cast<uint8_t>(v);
        head[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    void put32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            head[off + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    void align4() {
        while (map.size() % 4) {
            map.push_back(0);
        }
    }
    // Appends data to the mapping area; returns its number in 4-byte units.
    uint32_t add(const std::vector<uint8_t>& data) {
        // Padding comes first, because the number returned counts whole units: with 1026 bytes
        // present, two zeros are added and the data gets number 257.
        align4();
        uint32_t k = static_cast<uint32_t>(map.size() / 4);
        map.insert(map.end(), data.begin(), data.end());
        return k;
    }
    // Many pages of a code set are equal, above all the wholly unmapped ones, and they then share
    // one copy.
    uint32_t add_block(const std::vector<uint8_t>& data) {
        auto it = blocks.find(data);
        if (it != blocks.end()) {
            return it->second;
        }
        uint32_t k = add(data);
        // Block numbers go into 16-bit fields of the fixed part, so a block can start at most
        // 65535 units into the area.
        if (k > 0xFFFF) {
            fprintf(stderr, "nqs_mktables: mapping area too large\n");
            exit(1);
        }
        blocks[data] = k;
        return k;
    }
    void begin(const Spec& s, int kind) {
        put32(0, kHeader);
        std::memcpy(&head[8], "ucv", 3);
        // Copies at most 31 bytes and fills the rest with zeros, so byte 47 stays zero and the
        // name is terminated.
        std::strncpy(reinterpret_cast<char*>(&head[16]), s.name, 31);
        put16(48, static_cast<uint32_t>(kind));
    }
    void write(const std::string& path) {
        std::vector<uint8_t> all = head;
        all.insert(all.end(), map.begin(), map.end());
        // Small tables are padded with zeros to a least size of 1760 bytes.
        while (all.size() < 1760) {
            all.push_back(0);
        }
        FILE* f = fopen(path.c_str(), "wb");
        // fclose is part of the check because buffered data may reach the disk, and fail, only
        // then.
        if (f == nullptr || fwrite(all.data(), 1, all.size(), f) != all.size() || fclose(f) != 0) {
            fprintf(stderr, "nqs_mktables: cannot write %s\n", path.c_str());
            exit(1);
        }
    }
};

// Packs 256 values into 512 bytes. Values must be below 0x10000, since only their low 16 bits are
// kept.
std::vector<uint8_t> u16block(const uint32_t* v) {
    std::vector<uint8_t> b(512);
    for (int i = 0; i < 256; ++i) {
        uint32_t x = v[i] == kNone ? 0xFFFF : v[i];
        b[2 * i] = static_cast<uint8_t>(x);
        b[2 * i + 1] = static_cast<uint8_t>(x >> 8);
    }
    return b;
}

// From-Unicode values for the BMP: bytes packed high byte first, or kNone.
std::vector<uint32_t> from_unicode(Conv& c, std::vector<std::vector<uint8_t>>* raw = nullptr) {
    // Only one-byte and two-byte results get a value here, for instance 0x81 0x40 as 0x8140.
    // Longer ones stay kNone, and callers that need them pass raw to get the bytes themselves.
    std::vector<uint32_t> v(0x10000, kNone);
    if (raw != nullptr) {
        raw->assign(0x10000, {});
    }
    for (uint32_t cp = 0; cp < 0x10000; ++cp) {
        if (surrogate(cp)) {
            continue;
        }
        std::vector<uint8_t> b = c.encode(cp);
        if (b.empty()) {
            continue;
        }
        if (raw != nullptr) {
            (*raw)[cp] = b;
        }
        if (b.size() == 1) {
            v[cp] = b[0];
        } else if (b.size() == 2) {
            v[cp] = (b[0] << 8) | b[1];
        }
    }
    return v;
}

// Single-byte sets: T holds the code points themselves, and F leads to blocks of 256 bytes, one
// for each high byte of the code point.
void gen_single(const Spec& s, Conv& c, Table& t, bool ebcdic) {
    t.begin(s, 1);
    const uint8_t subst = ebcdic ? 0x6F : 0x3F;
    if (ebcdic) {
        t.put16(50, 0x1100);
    }
    t.put16(58, 0x003F);
    t.head[60] = subst;
    for (int b = 0; b < 256; ++b) {
        uint32_t cp = c.decode({static_cast<uint8_t>(b)});
        // The code point is stored directly, not as a block number: byte 0x41 has its entry at 736
        // + 130 = 866.
        t.put16(736 + 2 * b, (cp == kNone || cp > 0xFFFF) ? 0xFFFF : cp);
    }
    std::vector<uint32_t> v = from_unicode(c);
    for (int h = 0; h < 256; ++h) {
        // Unmapped characters get the substitute byte in the block itself, so these blocks have no
        // mark for a missing mapping.
        std::vector<uint8_t> blk(256, subst);
        for (int l = 0; l < 256; ++l) {
            uint32_t x = v[(h << 8) | l];
            if (x != kNone && x < 256) {
                blk[l] = static_cast<uint8_t>(x);
            }
        }
        t.put16(224 + 2 * h, t.add_block(blk));
    }
}

// Sets of one-byte and two-byte codes. Each lead byte has a block of 256 trail values, and L tells
// which bytes lead.
void gen_dbcs(const Spec& s, Conv& c, Table& t) {
    t.begin(s, 2);
    t.head[60] = 0x3F;
    uint32_t single[256];
    for (int b = 0; b < 256; ++b) {
        // Bytes below 0x80 stand for themselves without asking the converter, so 0x5C is 0x5C in
        // all these sets.
        single[b] = b < 0x80 ? static_cast<uint32_t>(b) : c.decode({static_cast<uint8_t>(b)});
        // kNone is above 0xFFFF too, so this one test covers both unmapped bytes and code points
        // too large for 16 bits.
        if (single[b] > 0xFFFF) {
            single[b] = kNone;
        }
    }
    for (int b = 0x80; b < 256; ++b) {
        uint32_t trail[256];
        bool any = false;
        for (int x = 0; x < 256; ++x) {
            trail[x] = c.decode({static_cast<uint8_t>(b), static_cast<uint8_t>(x)});
            if (trail[x] > 0xFFFF) {
                trail[x] = kNone;
            }
            any = any || trail[x] != kNone;
        }
        // A byte that is a character by itself is never treated as a lead byte. L gets 1 for such
        // a byte, 2 for a lead byte and 0 for an unused one; bytes below 0x80 also keep 0, as the
        // loop does not reach them.
        if (single[b] != kNone) {
            t.head[1248 + b] = 1;
        } else if (any) {
            t.head[1248 + b] = 2;
            t.put16(736 + 2 * b, t.add_block(u16block(trail)));
        } else {
            t.head[1248 + b] = 0;
        }
    }
    // Entry 0 of T is free for the one-byte block, because lead bytes start at 0x80.
    t.put16(736, t.add_block(u16block(single)));
    std::vector<uint32_t> v = from_unicode(c);
    for (int h = 0; h < 256; ++h) {
        // Values below 0x100 are one-byte codes, larger ones are two bytes with the first in the
        // high half, and 0xFFFF means no mapping.
        t.put16(224 + 2 * h, t.add_block(u16block(&v[h << 8])));
    }
}

// Sets that switch between one-byte and two-byte codes with shift bytes. The blocks hold bare
// codes without the shifts, and L is left at zero.
void gen_ebcdic_dbcs(const Spec& s, Conv& c, Table& t) {
    t.begin(s, 4);
    t.head[60] = 0x6F;
    uint32_t single[256];
    for (int b = 0; b < 256; ++b) {
        // 0x0E and 0x0F switch the mode and are not characters, so they are kept out of the
        // one-byte block.
        single[b] = (b == 0x0E || b == 0x0F) ? kNone : c.decode({static_cast<uint8_t>(b)});
        if (single[b] > 0xFFFF) {
            single[b] = kNone;
        }
    }
    t.put16(736, t.add_block(u16block(single)));
    for (int b = 0x40; b < 0xFF; ++b) {
        uint32_t pair[256];
        for (int x = 0; x < 256; ++x) {
            // The pair is wrapped in the two shift bytes so that the converter reads it in
            // double-byte mode and ends in its initial state.
            pair[x] = c.decode({0x0E, static_cast<uint8_t>(b), static_cast<uint8_t>(x), 0x0F});
            if (pair[x] > 0xFFFF) {
                pair[x] = kNone;
            }
        }
        // Unused lead bytes get a block too; it is filled with 0xFFFF and shared through
        // add_block.
        t.put16(736 + 2 * b, t.add_block(u16block(pair)));
    }
    std::vector<std::vector<uint8_t>> raw;
    // The packed values are of no use here, since double-byte characters come back as four bytes,
    // so only the raw bytes are taken.
    from_unicode(c, &raw);
    std::vector<uint32_t> v(0x10000, kNone);
    for (uint32_t cp = 0; cp < 0x10000; ++cp) {
        const auto& b = raw[cp];
        if (b.size() == 1) {
            v[cp] = b[0];
        } else if (b.size() == 4 && b[0] == 0x0E && b[3] == 0x0F) {
            // Drops the shifts: 0x0E 0x43 0x81 0x0F becomes 0x4381.
            v[cp] = (b[1] << 8) | b[2];
        }
    }
    for (int h = 0; h < 256; ++h) {
        t.put16(224 + 2 * h, t.add_block(u16block(&v[h << 8])));
    }
}

// EUC-like code sets: sequences walked through nodes {count, base, entry[count]}.
void gen_mbcs(const Spec& s, Conv& c, Table& t) {
    t.begin(s, 3);
    // Prefix records: 0 = no prefix, 1.. = one prefix byte each.
    std::vector<uint8_t> prefix_bytes = {0x8F};
    // Records of 16 bytes, with record 0 left all zero for codes without a prefix. Another prefix
    // byte in the list gets the next record and the next number.
    std::vector<uint8_t> recs(16 * (1 + prefix_bytes.size()), 0);
    for (size_t i = 0; i < prefix_bytes.size(); ++i) {
        recs[16 * (i + 1)] = prefix_bytes[i];
        recs[16 * (i + 1) + 14] = 1;
    }
    // Has to be the first data added, so that the records start the mapping area. With one prefix
    // they take 32 bytes, and the first node gets number 8.
    t.add(recs);
    auto node = [&](const std::vector<uint32_t>& entry) {
        // entry is indexed by byte value; keep the span of mapped entries.
        int lo = 256, hi = -1;
        for (int x = 0; x < 256; ++x) {
            if (entry[x] != kNone) {
                lo = std::min(lo, x);
                hi = x;
            }
        }
        std::vector<uint8_t> n;
        // Only the span from the first to the last mapped byte is kept. Entries for 0xA1 to 0xFE
        // give a count of 94, a base of 0xA1 and 4 + 188 bytes; holes inside the span are written
        // as 0xFFFF.
        int count = hi < lo ? 0 : hi - lo + 1;
        n.push_back(static_cast<uint8_t>(count));
        n.push_back(static_cast<uint8_t>(count >> 8));
        n.push_back(static_cast<uint8_t>(hi < lo ? 0 : lo));
        n.push_back(0);
        for (int x = lo; x <= hi; ++x) {
            uint32_t e = entry[x] == kNone ? 0xFFFF : entry[x];
            n.push_back(static_cast<uint8_t>(e));
            n.push_back(static_cast<uint8_t>(e >> 8));
        }
        uint32_t k = t.add(n);
        // Nodes go through add directly, which neither shares equal data nor checks the 16-bit
        // limit, so the check is made here.
        if (k > 0xFFFF) {
            fprintf(stderr, "nqs_mktables: too many nodes\n");
            exit(1);
        }
        return k;
    };
    // Tries one, two and then three bytes and stops at the first length that gives a character. L
    // records that length, and T holds the code point for length 1 and a node number for the
    // others.
    for (int b = 0x80; b < 256; ++b) {
        uint32_t one = c.decode({static_cast<uint8_t>(b)});
        if (one != kNone && one <= 0xFFFF) {
            t.head[1248 + b] = 1;
            t.put16(736 + 2 * b, one);
            continue;
        }
        std::vector<uint32_t> two(256, kNone);
        bool any2 = false;
        for (int x = 0; x < 256; ++x) {
            uint32_t cp = c.decode({static_cast<uint8_t>(b), static_cast<uint8_t>(x)});
            if (cp != kNone && cp <= 0xFFFF) {
                two[x] = cp;
                any2 = true;
            }
        }
        if (any2) {
            t.head[1248 + b] = 2;
            t.put16(736 + 2 * b, node(two));
            continue;
        }
        // Three-byte sequences.
        std::vector<uint32_t> second(256, kNone);
        bool any3 = false;
        // Only 0xA1 to 0xFE are tried as second and third bytes, which spares the converter most
        // of the 65536 pairs for each first byte.
        for (int x = 0xA1; x < 0xFF; ++x) {
            std::vector<uint32_t> third(256, kNone);
            bool any = false;
            for (int y = 0xA1; y < 0xFF; ++y) {
                uint32_t cp = c.decode(
                    {static_cast<uint8_t>(b), static_cast<uint8_t>(x), static_cast<uint8_t>(y)});
                if (cp != kNone && cp <= 0xFFFF) {
                    third[y] = cp;
                    any = true;
                }
            }
            if (any) {
                // The inner node must exist before the outer one, whose entries are the numbers of
                // these inner nodes and not code points.
                second[x] = node(third);
                any3 = true;
            }
        }
        if (any3) {
            t.head[1248 + b] = 3;
            t.put16(736 + 2 * b, node(second));
        } else {
            // Here 255 marks a byte that starts no sequence, where gen_dbcs uses 0.
            t.head[1248 + b] = 255;
        }
    }
    std::vector<std::vector<uint8_t>> raw;
    from_unicode(c, &raw);
    for (int h = 0; h < 256; ++h) {
        // Each character takes four bytes, a prefix record number and a 16-bit value. The 0xFF
        // filling makes both 0xFFFF, which marks it as unmapped.
        std::vector<uint8_t> blk(1024, 0xFF);
        for (int l = 0; l < 256; ++l) {
            const auto& b = raw[(h << 8) | l];
            uint32_t prefix = 0xFFFF, value = 0xFFFF;
            if (b.size() == 1) {
                prefix = 0;
                value = b[0];
            } else if (b.size() == 2) {
                prefix = 0;
                value = (b[0] << 8) | b[1];
            } else if (b.size() == 3) {
                // The first of three bytes becomes a record number and the other two the value:
                // 0x8F 0xB0 0xA1 gives prefix 1 and value 0xB0A1.
                for (size_t i = 0; i < prefix_bytes.size(); ++i) {
                    if (prefix_bytes[i] == b[0]) {
                        prefix = static_cast<uint32_t>(i + 1);
                        value = (b[1] << 8) | b[2];
                    }
                }
            }
            if (value < 256 || value == 0xFFFF || prefix != 0xFFFF) {
                blk[4 * l] = static_cast<uint8_t>(prefix);
                blk[4 * l + 1] = static_cast<uint8_t>(prefix >> 8);
                blk[4 * l + 2] = static_cast<uint8_t>(value);
                blk[4 * l + 3] = static_cast<uint8_t>(value >> 8);
            }
        }
        t.put16(224 + 2 * h, t.add_block(blk));
    }
}

// Range records {low, high, type, value} with a segment index per 512 keys.
struct Ranges {
    std::vector<uint16_t> recs;  // 4 units each
    // Each argument is cut to 16 bits, so callers have to keep keys and values within that range.
    void rec(uint32_t low, uint32_t high, uint32_t type, uint32_t value) {
        recs.push_back(static_cast<uint16_t>(low));
        recs.push_back(static_cast<uint16_t>(high));
        recs.push_back(static_cast<uint16_t>(type));
        recs.push_back(static_cast<uint16_t>(value));
    }
    // For each 512-key segment, the number of the first record that a search in that segment has
    // to look at.
    std::vector<uint16_t> seg;
    // Values of the listed runs; a record of type 1 holds the index at which its own values begin.
    std::vector<uint16_t> vals;
};

// map[x]: value for key x, kNone when unmapped; type0[x]: a one-byte mapping.
// supp: keys that map beyond the BMP, written as records of type 4 + plane.
Ranges make_ranges(const std::vector<uint32_t>& map, const std::vector<bool>* type0,
                   const std::vector<std::pair<uint32_t, uint32_t>>& supp = {}) {
    Ranges r;
    const uint32_t n = static_cast<uint32_t>(map.size());
    uint32_t x = 0;
    while (x < n) {
        // Unmapped keys between runs get no record, so a key that no record covers has no mapping.
        if (map[x] == kNone) {
            ++x;
            continue;
        }
        // One-byte and longer mappings never share a record, because the record type is what tells
        // them apart.
        bool t0 = type0 != nullptr && (*type0)[x];
        // A run of values that follow the key linearly.
        uint32_t e = x + 1;
        while (e < n && map[e] != kNone && ((type0 != nullptr && (*type0)[e]) == t0) &&
               map[e] - e == map[x] - x) {
            ++e;
        }
        // One-byte runs always become linear records of type 0, even for a single key; other runs
        // need eight keys for type 2. Keys 100 to 107 mapping to 5000 to 5007 become {100, 107, 2,
        // 5000}, and key 103 is then 5000 + 3.
        if (t0 || e - x >= 8) {
            int64_t value = static_cast<int64_t>(map[x]);
            r.rec(x, e - 1, t0 ? 0 : 2, static_cast<uint32_t>(value));
            x = e;
            continue;
        }
        // A run of listed values, up to the next long linear run, a gap of
        // more than 8 keys or the end of the 512-key segment.
        uint32_t start = x, last = x;
        uint32_t y = x;
        // A listed run stays within its segment of 512 keys, while a linear record may cross into
        // the next ones.
        while (y < n && (y >> 9) == (start >> 9)) {
            if (map[y] == kNone) {
                // Up to eight unmapped keys in a row are carried inside the run as 0xFFFF; the
                // ninth ends it. After a last mapped key 10, the run goes on if 19 is mapped and
                // stops if 19 is unmapped too.
                if (y - last > 8) {
                    break;
                }
                ++y;
                continue;
            }
            if (type0 != nullptr && (*type0)[y]) {
                break;
            }
            uint32_t z = y + 1;
            while (z < n && map[z] != kNone && map[z] - z == map[y] - y) {
                ++z;
            }
            // Inside a list a linear run has to be at least 16 keys long to end it and get its own
            // record; shorter ones stay listed.
            if (z - y >= 16) {
                break;
            }
            last = y;
            ++y;
        }
        uint32_t base = static_cast<uint32_t>(r.vals.size());
        for (uint32_t k = start; k <= last; ++k) {
            r.vals.push_back(map[k] == kNone ? 0xFFFF : static_cast<uint16_t>(map[k]));
        }
        if (base > 0xFFFF) {
            fprintf(stderr, "nqs_mktables: value table too large\n");
            exit(1);
        }
        r.rec(start, last, 1, base);
        // last starts at the first key of the run, so at least one key is used up each time and
        // the outer loop always moves on.
        x = last + 1;
    }
    // Puts each key behind all records whose low key is not greater, which keeps the records
    // sorted by low key. For code point 0x20087 the type is 4 + 2 = 6 and the value 0x0087.
    for (const auto& [key, cp] : supp) {
        size_t i = 0;
        while (i < r.recs.size() / 4 && r.recs[4 * i] <= key) {
            ++i;
        }
        uint16_t rec[4] = {static_cast<uint16_t>(key), static_cast<uint16_t>(key),
                           static_cast<uint16_t>(4 + (cp >> 16)), static_cast<uint16_t>(cp)};
        r.recs.insert(r.recs.begin() + static_cast<std::ptrdiff_t>(4 * i), rec, rec + 4);
    }
    // Its high key is the largest 16-bit key, so a search by high key always finds a record to
    // stop at.
    r.rec(0xFFFF, 0xFFFF, 3, 0);  // end mark
    const size_t nrec = r.recs.size() / 4;
    // 128 segments of 512 keys cover all 65536. Segment 2 starts at key 1024 and names the first
    // record whose high key is at least 1024, so a long record is found from every segment it
    // reaches into.
    for (uint32_t s = 0; s < 128; ++s) {
        size_t i = 0;
        while (i + 1 < nrec && r.recs[4 * i + 1] < (s << 9)) {
            ++i;
        }
        r.seg.push_back(static_cast<uint16_t>(i));
    }
    return r;
}

void gen_gb18030(const Spec& s, Conv& c, Table& t) {
    t.begin(s, 10);
    // Has to come after begin, whose copy of the name fills bytes 16 to 46 with zeros behind the
    // text and would wipe this field.
    t.put16(38, kHeader);
    // To Unicode, keyed by the linear number d of a two- or four-byte code.
    std::vector<uint32_t> to(0x10000, kNone);
    std::vector<std::pair<uint32_t, uint32_t>> supp;
    // 126 lead bytes from 0x81 with 191 trail bytes from 0x40 make 24066 numbers, counted from 1.
    // Number 192 is the first code of the second lead byte, 0x82 0x40.
    for (uint32_t d = 1; d <= 24066; ++d) {
        uint8_t b1 = static_cast<uint8_t>((d - 1) / 191 + 0x81);
        uint8_t b2 = static_cast<uint8_t>((d - 1) % 191 + 0x40);
        uint32_t cp = c.decode({b1, b2});
        if (cp != kNone && cp <= 0xFFFF) {
            to[d] = cp;
        } else if (cp != kNone && cp <= 0x10FFFF) {
            supp.emplace_back(d, cp);
        }
    }
    // The four bytes count like digits with 10, 126 and 10 values below the first, so 1260 is 0x81
    // 0x31 0x81 0x30. These codes follow the two-byte ones from 24067 on and end at 63486, which
    // still fits in a 16-bit key.
    for (uint32_t lin = 0; lin < 39420; ++lin) {
        uint8_t b[4] = {static_cast<uint8_t>(lin / 12600 + 0x81),
                        static_cast<uint8_t>((lin / 1260) % 10 + 0x30),
                        static_cast<uint8_t>((lin / 10) % 126 + 0x81),
                        static_cast<uint8_t>(lin % 10 + 0x30)};
        uint32_t cp = c.decode({b[0], b[1], b[2], b[3]});
        if (cp != kNone && cp <= 0xFFFF) {
            to[lin + 24067] = cp;
        }
    }
    std::vector<uint32_t> from(0x10000, kNone);
    std::vector<bool> one(0x10000, false);
    std::vector<std::vector<uint8_t>> raw;
    from_unicode(c, &raw);
    // Characters below 0x80 get no entry, so the range records say nothing about ASCII.
    for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
        const auto& b = raw[cp];
        if (b.size() == 1) {
            from[cp] = b[0];
            one[cp] = true;
        } else if (b.size() == 2) {
            // Reverses the numbering used for the other direction: 0x82 0x40 gives 191 + 0 + 1 =
            // 192. Both directions have to use the same numbers.
            from[cp] = (b[0] - 0x81) * 191u + (b[1] - 0x40) + 1;
        } else if (b.size() == 4) {
            from[cp] = (b[0] - 0x81) * 12600u + (b[1] - 0x30) * 1260u + (b[2] - 0x81) * 10u +
                       (b[3] - 0x30) + 24067;
        }
    }
    Ranges rf = make_ranges(from, &one);
    Ranges rt = make_ranges(to, nullptr, supp);
    std::vector<uint16_t> data;
    // Offsets are in 16-bit units from the end of the range header, three for each direction:
    // records, segment index and listed values.
    uint32_t offs[6];
    const Ranges* parts[2] = {&rf, &rt};
    for (int dir = 0; dir < 2; ++dir) {
        offs[3 * dir] = static_cast<uint32_t>(data.size());
        data.insert(data.end(), parts[dir]->recs.begin(), parts[dir]->recs.end());
        offs[3 * dir + 1] = static_cast<uint32_t>(data.size());
        data.insert(data.end(), parts[dir]->seg.begin(), parts[dir]->seg.end());
        offs[3 * dir + 2] = static_cast<uint32_t>(data.size());
        data.insert(data.end(), parts[dir]->vals.begin(), parts[dir]->vals.end());
    }
    // The 32-byte header holds the three offsets from Unicode at byte 0 and the three to Unicode
    // at byte 16, each in four bytes; the last four bytes of either half stay zero.
    std::vector<uint8_t> area(32, 0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            area[4 * i + j] = static_cast<uint8_t>(offs[i] >> (8 * j));
            area[16 + 4 * i + j] = static_cast<uint8_t>(offs[3 + i] >> (8 * j));
        }
    }
    for (uint16_t u : data) {
        area.push_back(static_cast<uint8_t>(u));
        area.push_back(static_cast<uint8_t>(u >> 8));
    }
    // Assigning replaces the whole mapping area, so this generator must not add blocks to it
    // before this point.
    t.map = area;  // the range header starts the mapping area at G = M
}

}  // namespace

int main(int argc, char** argv) {
    // Asked for, the usage goes to standard output and the command succeeds (it is no
    // directory to write into).
    const bool asked =
        argc == 2 && (strcmp(argv[1], "-help") == 0 || strcmp(argv[1], "--help") == 0);
    if (argc != 2 || asked) {
        fprintf(asked ? stdout : stderr, "usage: nqs_mktables <output directory>\n");
        // Wrong usage ends with 2, which keeps it apart from the 1 of a failed conversion or
        // write.
        return asked ? 0 : 2;
    }
    std::string dir = argv[1];
    for (const Spec& s : kSpecs) {
        // Both objects are new for each code set, so no block or converter state carries over to
        // the next table.
        Conv c(s.iconv);
        Table t;
        // There is no default: a new kind in kSpecs needs its own case, or its file would be
        // written without the fields set by begin.
        switch (s.kind) {
            case 1:
                gen_single(s, c, t, false);
                break;
            case 8:
                gen_single(s, c, t, true);
                break;
            case 2:
                gen_dbcs(s, c, t);
                break;
            case 3:
                gen_mbcs(s, c, t);
                break;
            case 4:
                gen_ebcdic_dbcs(s, c, t);
                break;
            case 10:
                gen_gb18030(s, c, t);
                break;
        }
        // The directory has to exist already, since opening a file does not create one. Files
        // written before a failure stay in place.
        t.write(dir + "/" + s.name);
    }
    std::string path = dir + "/aliases";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "nqs_mktables: cannot write %s\n", path.c_str());
        return 1;
    }
    fprintf(f, "# alias canonical-name (both in canonical form)\n");
    for (const auto& a : kAliases) {
        fprintf(f, "%s %s\n", a[0], a[1]);
    }
    // The text is buffered, so an error in writing it may show only when the file is closed.
    return fclose(f) == 0 ? 0 : 1;
}
