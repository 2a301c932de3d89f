// The measurement-file reader. See sor.h.
#include "member.h"
#include "sor.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace sor {

namespace {

// Reads the fields of one block. It remembers its first failure, and every
// read after it returns zeros, so that a block is taken apart in
// straight-line code and judged once at its end.
class Cursor {
  public:
    // The data is not copied, so the buffer has to outlive the cursor. where opens the error text,
    // as in "the Map ends inside ...".
    Cursor(const std::uint8_t *data, std::size_t size, std::string where)
        : data_(data), size_(size), where_(std::move(where)) {}

    // n is 2 or 4.
    std::uint64_t Little(std::size_t n, const char *field) {
        if (!Need(n, field)) {
            return 0;
        }
        // The lowest byte comes first, so 34 12 gives 0x1234 on a machine of any byte order. The
        // cast comes before the shift, so a high byte is not shifted into the sign of an int.
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v |= static_cast<std::uint64_t>(data_[at_ + i]) << (8 * i);
        }
        at_ += n;
        return v;
    }
    std::uint16_t U16(const char *field) { return static_cast<std::uint16_t>(Little(2, field)); }
    std::uint32_t U32(const char *field) { return static_cast<std::uint32_t>(Little(4, field)); }
    // Going through the unsigned type of the same width makes the top bit the sign: the bytes FF
    // FF become -1, not 65535.
    std::int16_t I16(const char *field) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(Little(2, field)));
    }
    std::int32_t I32(const char *field) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(Little(4, field)));
    }
    // A NUL-terminated string; the NUL must be inside the block.
    std::string Str(const char *field) {
        if (failed()) {
            return "";
        }
        const void *nul = at_ < size_ ? std::memchr(data_ + at_, 0, size_ - at_) : nullptr;
        if (nul == nullptr) {
            Fail(std::string("ends inside ") + field + " (a string without its closing NUL)");
            return "";
        }
        const auto end = static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - data_);
        std::string s(reinterpret_cast<const char *>(data_ + at_), end - at_);
        // One past the NUL, which may be the end of the block. An empty string thus still takes
        // one byte.
        at_ = end + 1;
        return s;
    }
    // A code of n characters, without NUL.
    std::string Code(std::size_t n, const char *field) {
        if (!Need(n, field)) {
            return "";
        }
        std::string s(reinterpret_cast<const char *>(data_ + at_), n);
        at_ += n;
        return s;
    }

    // n bytes in place (nullptr after a failure), stepped over.
    const std::uint8_t *Take(std::size_t n, const char *field) {
        if (!Need(n, field)) {
            return nullptr;
        }
        const std::uint8_t *at = data_ + at_;
        at_ += n;
        return at;
    }

    void Skip(std::size_t n, const char *field) {
        if (Need(n, field)) {
            at_ += n;
        }
    }

    // The gate that the reads of a known length pass: it moves nothing, and false means that the
    // cursor has failed, now or earlier.
    bool Need(std::size_t n, const char *field) {
        if (failed()) {
            return false;
        }
        // Written as a subtraction because at_ does not exceed size_, so it cannot wrap; at_ + n
        // could for a huge n.
        if (n > size_ - at_) {
            Fail(std::string("ends inside ") + field + " (" + std::to_string(n) +
                 " bytes needed at offset " + std::to_string(at_) + ", " +
                 std::to_string(size_ - at_) + " left)");
            return false;
        }
        return true;
    }
    void Fail(const std::string &what) {
        // The first failure stands, since later ones would merely follow from it. The text is not
        // empty, thanks to the space, so error_ serves as the failure flag too.
        if (error_.empty()) {
            error_ = where_ + " " + what;
        }
    }
    std::size_t at() const { return at_; }
    std::size_t left() const { return size_ - at_; }
    bool failed() const { return !error_.empty(); }
    const std::string &error() const { return error_; }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::string where_;
    std::string error_;
};

const char *const kKnown[] = {"Map",       "GenParams", "SupParams", "FxdParams",
                              "KeyEvents", "DataPts",   "Cksum"};

bool IsKnown(const std::string &name) {
    for (const char *k : kKnown) {
        if (name == k) {
            return true;
        }
    }
    return false;
}

std::string Describe(const Block &b) {
    return b.name + " block (" + std::to_string(b.size) + " bytes at offset " +
           std::to_string(b.offset) + ")";
}

// The fixed fields of a block, in the order the file lays them out: one table
// a block (or a run of fields within one), read by one loop, so that a
// field's type, name and first version stand in one row.
//
// Each field is read by the overload of Get for its member's type; a code of
// fixed length (no NUL) by Code<N>. A field of version 2 only is a
// std::optional, set in a version-2 file even when the read failed (to
// zeros, as every read after a failure gives).
void Get(Cursor &c, std::string &v, const char *field) {
    v = c.Str(field);
}
// An integer of its own width, little-endian (as U16, I16, U32, I32 read it).
template <typename T>
std::enable_if_t<std::is_integral_v<T>> Get(Cursor &c, T &v, const char *field) {
    // The member's own width decides how many bytes are taken, so changing an integer member's
    // type in the struct shifts the fields read after it. Widths of 2 and 4 are what Little is
    // written for.
    v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(c.Little(sizeof(T), field)));
}
template <typename T, std::size_t N> void Get(Cursor &c, std::array<T, N> &v, const char *field) {
    for (T &x : v) {
        Get(c, x, field);
    }
}
template <typename T> void Get(Cursor &c, std::optional<T> &v, const char *field) {
    T x{};
    Get(c, x, field);
    v = x;
}

// The rows are the file layout: one moved, left out or given a wrong first version makes the
// fields after it read from the wrong bytes.
template <typename Record> struct Field {
    const char *name; // as an error names it: "ends inside <name>"
    int since;        // the first version that has it
    void (*read)(Cursor &c, Record &r, const char *field);
};

template <auto M> void Value(Cursor &c, StructOf<M> &s, const char *field) {
    Get(c, s.*M, field);
}
template <auto M, std::size_t N> void Code(Cursor &c, StructOf<M> &s, const char *field) {
    s.*M = c.Code(N, field);
}

template <typename Record, std::size_t N>
void ReadFields(Cursor &c, int version, Record &r, const Field<Record> (&fields)[N]) {
    // A row newer than the file takes no bytes: version 1 goes from the fibre ID straight to the
    // nominal wavelength. Failure is not tested here, since the cursor then stands still and gives
    // zeros.
    for (const Field<Record> &f : fields) {
        if (version >= f.since) {
            f.read(c, r, f.name);
        }
    }
}

const Field<GeneralParams> kGeneral[] = {
    {"the language", 1, Code<&GeneralParams::language, 2>},
    {"the cable ID", 1, Value<&GeneralParams::cableId>},
    {"the fibre ID", 1, Value<&GeneralParams::fibreId>},
    {"the fibre type", 2, Value<&GeneralParams::fibreType>},
    {"the nominal wavelength", 1, Value<&GeneralParams::nominalWavelength>},
    {"location A", 1, Value<&GeneralParams::locationA>},
    {"location B", 1, Value<&GeneralParams::locationB>},
    {"the cable code", 1, Value<&GeneralParams::cableCode>},
    {"the build condition", 1, Code<&GeneralParams::buildCondition, 2>},
    {"the user offset", 1, Value<&GeneralParams::userOffset>},
    {"the user offset distance", 2, Value<&GeneralParams::userOffsetDistance>},
    {"the operator", 1, Value<&GeneralParams::operatorName>},
    {"the comment", 1, Value<&GeneralParams::comment>},
};

const Field<SupplierParams> kSupplier[] = {
    {"the supplier", 1, Value<&SupplierParams::supplier>},
    {"the OTDR name", 1, Value<&SupplierParams::otdr>},
    {"the OTDR serial number", 1, Value<&SupplierParams::otdrSerial>},
    {"the module", 1, Value<&SupplierParams::module>},
    {"the module serial number", 1, Value<&SupplierParams::moduleSerial>},
    {"the software version", 1, Value<&SupplierParams::software>},
    {"the other information", 1, Value<&SupplierParams::other>},
};

// FxdParams: the fields before its pulse widths, and after them.
const Field<FixedParams> kFixedHead[] = {
    {"the date and time", 1, Value<&FixedParams::dateTime>},
    {"the distance unit", 1, Code<&FixedParams::distanceUnit, 2>},
    {"the wavelength", 1, Value<&FixedParams::wavelength>},
    {"the acquisition offset", 1, Value<&FixedParams::acquisitionOffset>},
    {"the acquisition offset distance", 2, Value<&FixedParams::acquisitionOffsetDistance>},
};
// These rows can be read once the pulse-width arrays have been stepped over. The trace type is a
// plain string, so a version-1 file leaves it at its initial value rather than unset.
const Field<FixedParams> kFixedTail[] = {
    {"the group index", 1, Value<&FixedParams::groupIndex>},
    {"the backscatter coefficient", 1, Value<&FixedParams::backscatter>},
    {"the number of averages", 1, Value<&FixedParams::averages>},
    {"the averaging time", 2, Value<&FixedParams::averagingTime>},
    {"the acquisition range", 1, Value<&FixedParams::range>},
    {"the acquisition range distance", 2, Value<&FixedParams::rangeDistance>},
    {"the front-panel offset", 1, Value<&FixedParams::frontPanelOffset>},
    {"the noise-floor level", 1, Value<&FixedParams::noiseFloor>},
    {"the noise-floor scale", 1, Value<&FixedParams::noiseFloorScale>},
    {"the power offset", 1, Value<&FixedParams::powerOffset>},
    {"the loss threshold", 1, Value<&FixedParams::lossThreshold>},
    {"the reflectance threshold", 1, Value<&FixedParams::reflectanceThreshold>},
    {"the end-of-fibre threshold", 1, Value<&FixedParams::endThreshold>},
    {"the trace type", 2, Code<&FixedParams::traceType, 2>},
    {"the window coordinates", 2, Value<&FixedParams::window>},
};

// Each pulse width's three values stand in three arrays, one after the other.
const Field<PulseWidth> kPulseWidth[] = {
    {"the pulse widths", 1, Value<&PulseWidth::ns>},
    {"the data spacings", 1, Value<&PulseWidth::dataSpacing>},
    {"the numbers of data points", 1, Value<&PulseWidth::points>},
};

const Field<Event> kEvent[] = {
    {"an event's number", 1, Value<&Event::number>},
    {"an event's propagation time", 1, Value<&Event::time>},
    {"an event's attenuation coefficient", 1, Value<&Event::slope>},
    {"an event's loss", 1, Value<&Event::loss>},
    {"an event's reflectance", 1, Value<&Event::reflectance>},
    {"an event's code", 1, Code<&Event::code, 6>},
    {"an event's loss technique", 1, Code<&Event::technique, 2>},
    {"an event's marker positions", 2, Value<&Event::markers>},
    {"an event's comment", 1, Value<&Event::comment>},
};

// KeyEvents: the fields after its events.
const Field<KeyEvents> kEventsTail[] = {
    {"the end-to-end loss", 1, Value<&KeyEvents::endToEndLoss>},
    {"the end-to-end markers", 1, Value<&KeyEvents::endToEndMarkers>},
    {"the optical return loss", 1, Value<&KeyEvents::returnLoss>},
    {"the return-loss markers", 1, Value<&KeyEvents::returnLossMarkers>},
};

// Refuses a count whose entries, each at least `each` bytes, cannot fit in
// what is left of the block; what is counted is named in `what` ("pulse
// widths, which need", "events, which need at least").
bool Fits(Cursor &c, std::size_t count, std::size_t each, const char *what) {
    // An earlier failure passes, so that its message stands; the count read after it is 0. Both
    // callers read the count as 16 bits, so the product is small and cannot wrap.
    if (c.failed() || count * each <= c.left()) {
        return true;
    }
    c.Fail("lists " + std::to_string(count) + " " + what + " " + std::to_string(count * each) +
           " bytes; " + std::to_string(c.left()) + " are left");
    return false;
}

// The struct is returned even after a failure; the caller has to ask the cursor before using it.
// The other block readers work the same way.
GeneralParams ReadGeneral(Cursor &c, int version) {
    GeneralParams g;
    ReadFields(c, version, g, kGeneral);
    return g;
}

SupplierParams ReadSupplier(Cursor &c, int version) {
    SupplierParams s;
    ReadFields(c, version, s, kSupplier);
    return s;
}

FixedParams ReadFixed(Cursor &c, int version) {
    FixedParams f;
    ReadFields(c, version, f, kFixedHead);
    const std::uint16_t widths = c.U16("the number of pulse widths");
    // Three arrays of that many entries: 10 bytes per pulse width.
    if (!Fits(c, widths, 10, "pulse widths, which need")) {
        return f;
    }
    f.pulseWidths.resize(widths);
    // Fields outside, widths inside: two pulse widths stand in the file as width, width, spacing,
    // spacing, points, points. Hence the entries are made before any is filled.
    for (const Field<PulseWidth> &field : kPulseWidth) {
        for (PulseWidth &p : f.pulseWidths) {
            field.read(c, p, field.name);
        }
    }
    ReadFields(c, version, f, kFixedTail);
    return f;
}

KeyEvents ReadEvents(Cursor &c, int version) {
    KeyEvents k;
    const std::uint16_t count = c.U16("the number of events");
    // The smallest event: 24 bytes (version 1, empty comment).
    if (!Fits(c, count, 24, "events, which need at least")) {
        return k;
    }
    // Stopping at the first failure keeps a large count from adding empty events, and the test
    // below drops the one cut off midway.
    for (std::uint16_t i = 0; i < count && !c.failed(); ++i) {
        Event e;
        ReadFields(c, version, e, kEvent);
        if (!c.failed()) {
            k.events.push_back(std::move(e));
        }
    }
    ReadFields(c, version, k, kEventsTail);
    return k;
}

// Takes no version because the layout is the same in both. The total and the traces' own counts
// are not compared here; Read does that and adds a note if they differ.
DataPoints ReadData(Cursor &c) {
    DataPoints d;
    d.count = c.U32("the number of points");
    const std::uint16_t factors = c.U16("the number of scale factors");
    // The number of factors needs no check of its own: each trace takes at least 6 bytes for its
    // head, so a count too large runs into the end of the block.
    for (std::uint16_t i = 0; i < factors && !c.failed(); ++i) {
        ScaledPoints s;
        const std::uint32_t n = c.U32("a scale factor's number of points");
        s.scaleFactor = c.U16("a scale factor");
        if (c.failed()) {
            break;
        }
        // Checked before anything is allocated for them.
        if (static_cast<std::uint64_t>(n) * 2 > c.left()) {
            c.Fail("gives scale factor " + std::to_string(i + 1) + " " + std::to_string(n) +
                   " points, which need " + std::to_string(static_cast<std::uint64_t>(n) * 2) +
                   " bytes; " + std::to_string(c.left()) + " are left");
            break;
        }
        // The bulk of the file: taken in one step and decoded in a plain loop.
        const std::uint8_t *at = c.Take(static_cast<std::size_t>(n) * 2, "the points");
        if (at == nullptr) {
            break;
        }
        s.points.resize(n);
        std::uint16_t *out = s.points.data();
        for (std::uint32_t k = 0; k < n; ++k) {
            // Low byte first: 10 27 in the file is 0x2710, or 10000. The 32-bit index cannot wrap,
            // since the 2 * n bytes were found to fit in a block whose size is itself read as 32
            // bits.
            out[k] = static_cast<std::uint16_t>(at[2 * k] | at[2 * k + 1] << 8);
        }
        d.traces.push_back(std::move(s));
    }
    return d;
}

// Starts from a fresh result, so a refused file hands back none of the blocks read before the
// failure.
ReadResult Refuse(std::string message) {
    ReadResult r;
    r.failure = ReadResult::Failure::Format;
    r.error = std::move(message);
    return r;
}

} // namespace

namespace {

// The CRC of each byte value, a byte at a time: the checksum covers the whole
// file, a million points are 2 MB.
struct CrcTable {
    std::uint16_t entry[256];
};

// Each entry is what eight shift steps make of one byte at the top of the register, with the
// polynomial 0x1021. For byte 1, seven shifts bring 0x0100 to 0x8000, and the eighth drops that
// bit and leaves 0x1021.
constexpr CrcTable MakeCrcTable() {
    CrcTable t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned crc = b << 8;
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 0x8000u) != 0 ? ((crc << 1) ^ 0x1021u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
        }
        t.entry[b] = static_cast<std::uint16_t>(crc);
    }
    return t;
}

constexpr CrcTable kCrcTable = MakeCrcTable();

// Carries a CRC on over more bytes.
std::uint16_t CrcOn(std::uint16_t crc, const std::uint8_t *data, std::size_t size) {
    unsigned c = crc;
    for (std::size_t i = 0; i < size; ++i) {
        // The register's top byte, combined with the next data byte, picks the entry; its low byte
        // moves up. As nothing else is carried, a run over two pieces equals one run over both
        // together.
        c = ((c << 8) & 0xFF00u) ^ kCrcTable.entry[((c >> 8) ^ data[i]) & 0xFFu];
    }
    return static_cast<std::uint16_t>(c);
}

} // namespace

std::uint16_t Crc16(const std::uint8_t *data, std::size_t size) {
    return CrcOn(0xFFFF, data, size);
}

// Reads the Map first, which yields the place and size of each block, then takes the known blocks
// apart in file order, then compares their counts. A contradiction that makes the layout doubtful
// refuses the whole file; one that leaves the data readable adds a note.
ReadResult Read(const std::uint8_t *data, std::size_t size) {
    ReadResult result;
    File &file = result.file;
    file.size = size;
    // No data is treated as no bytes, so that the first read below fails and nothing is
    // dereferenced.
    if (data == nullptr) {
        size = 0;
    }

    // ---- the Map ----
    const bool named = size >= 4 && std::memcmp(data, "Map\0", 4) == 0;
    Cursor map(data, size, "the Map");
    if (named) {
        map.Skip(4, "the Map's name");
        file.version = 2;
    } else {
        file.version = 1;
    }
    file.mapRevision = map.U16("the Map's revision");
    if (map.failed()) {
        return Refuse("not a measurement file: " + std::to_string(size) +
                      " bytes are too few for a Map block");
    }
    // A version-1 file has no name at its start, so the revision is the one sign that this is a
    // measurement file and must be in range. With the name found, an odd revision gets a note
    // below.
    if (!named && (file.mapRevision < 100 || file.mapRevision > 199)) {
        return Refuse("not a measurement file: it starts neither with a \"Map\" block (version "
                      "2) nor with a version-1 map revision (100 to 199)");
    }
    if (named && (file.mapRevision < 200 || file.mapRevision > 299)) {
        file.notes.push_back("the Map gives revision " + std::to_string(file.mapRevision) +
                             "; it is read as version 2");
    }
    const std::uint32_t mapSize = map.U32("the Map's size");
    const std::uint16_t count = map.U16("the Map's number of blocks");
    if (map.failed()) {
        return Refuse(map.error());
    }
    if (mapSize > size) {
        return Refuse("the Map gives its own size as " + std::to_string(mapSize) +
                      " bytes, but the file has " + std::to_string(size));
    }
    // The head is 12 bytes in version 2 (name 4, revision 2, size 4, count 2) and 8 in version 1.
    if (mapSize < map.at()) {
        return Refuse("the Map gives its own size as " + std::to_string(mapSize) +
                      " bytes, less than its head of " + std::to_string(map.at()));
    }
    if (count == 0) {
        return Refuse("the Map lists no blocks, not even itself");
    }
    // The Map is entry 0 of its own list, so the loops below start at 1 and count includes it.
    file.blocks.push_back({"Map", file.mapRevision, mapSize, 0, true});

    // The entries must lie inside the Map as it gives its size.
    Cursor entries(data, mapSize, "the Map");
    // Begins again at the Map's start, so that offsets in errors count from there, and steps over
    // the head already read.
    entries.Skip(map.at(), "the Map's head");
    // The Map gives sizes but no offsets: the blocks follow it without gaps in the order listed.
    // With a Map of 200 bytes and a first block of 100, the second starts at 300. 64 bits keep the
    // sum from wrapping.
    std::uint64_t offset = mapSize;
    for (std::uint16_t i = 1; i < count; ++i) {
        Block b;
        b.name = entries.Str("the entry of a block");
        b.revision = entries.U16("the entry of a block");
        b.size = entries.U32("the entry of a block");
        if (entries.failed()) {
            return Refuse(entries.error() + ": it lists " + std::to_string(count) + " blocks in " +
                          std::to_string(mapSize) + " bytes");
        }
        b.offset = offset;
        b.known = IsKnown(b.name) && b.name != "Map";
        // Once a block passes this, the second pass can form data + offset and give a cursor the
        // block's full size without further tests.
        if (offset + b.size > size) {
            return Refuse("the " + Describe(b) + " runs past the end of the file (" +
                          std::to_string(size) +
                          " bytes): the file is cut short or its Map "
                          "is wrong");
        }
        offset += b.size;
        file.blocks.push_back(std::move(b));
    }
    if (entries.at() < mapSize) {
        file.notes.push_back("the Map holds " + std::to_string(mapSize - entries.at()) +
                             " bytes after its entries");
    }
    if (offset < size) {
        file.notes.push_back(std::to_string(size - offset) +
                             " bytes after the last block are not listed in the Map");
    }

    // ---- the blocks ----
    for (std::size_t i = 1; i < file.blocks.size(); ++i) {
        const Block &b = file.blocks[i];
        if (!b.known) {
            continue;
        }
        const std::uint8_t *at = data + b.offset;
        // Confined to the block, so a string without its NUL cannot run on into the next one.
        Cursor c(at, b.size, "the " + Describe(b));
        // In version 2 a block repeats its name at its start, which confirms the offset added up
        // from the sizes; in version 1 it starts with its fields.
        if (file.version >= 2) {
            const std::string head = c.Str("its name");
            if (c.failed() || head != b.name) {
                return Refuse("the " + Describe(b) + " does not start with its name");
            }
        }
        // The first block of a name counts. A Cksum block too short for its value leaves the state
        // at Absent, so a later one is still read.
        const bool again =
            (b.name == "GenParams" && file.general) || (b.name == "SupParams" && file.supplier) ||
            (b.name == "FxdParams" && file.fixed) || (b.name == "KeyEvents" && file.keyEvents) ||
            (b.name == "DataPts" && file.data) ||
            (b.name == "Cksum" && file.checksum.state != ChecksumState::Absent);
        if (again) {
            file.notes.push_back("a second " + Describe(b) + " is skipped");
            continue;
        }
        if (b.name == "GenParams") {
            file.general = ReadGeneral(c, file.version);
        } else if (b.name == "SupParams") {
            file.supplier = ReadSupplier(c, file.version);
        } else if (b.name == "FxdParams") {
            file.fixed = ReadFixed(c, file.version);
        } else if (b.name == "KeyEvents") {
            file.keyEvents = ReadEvents(c, file.version);
        } else if (b.name == "DataPts") {
            file.data = ReadData(c);
        } else if (b.name == "Cksum") {
            if (c.left() < 2) {
                file.notes.push_back("the " + Describe(b) + " is too short for its value");
                continue;
            }
            // The place of the stored value in the file: past the name in version 2, six bytes
            // into the block, and at the block's start in version 1.
            const std::size_t valueAt = static_cast<std::size_t>(b.offset) + c.at();
            Checksum &k = file.checksum;
            k.stored = c.U16("the checksum");
            // One pass: the blocks before the Cksum block, then on to the value.
            k.blocksOnly = Crc16(data, static_cast<std::size_t>(b.offset));
            // Carried on from the CRC above over what stands before the value, which in version 1
            // is nothing, so both sums are then equal.
            k.wholeFile = CrcOn(k.blocksOnly, data + b.offset, valueAt - b.offset);
            k.state = k.stored == k.wholeFile || k.stored == k.blocksOnly
                          ? ChecksumState::Matches
                          : ChecksumState::DoesNotMatch;
        }
        // The reads of the block's fields are judged here, once, which is why the block readers
        // may return half-filled structs.
        if (c.failed()) {
            return Refuse(c.error());
        }
        if (c.left() > 0 && b.name != "Cksum") {
            file.notes.push_back("the " + Describe(b) + " holds " + std::to_string(c.left()) +
                                 " bytes after its known fields; they are skipped");
        }
    }

    // Done after the loop because the two blocks may come in either order. The first pulse width's
    // count is the one compared, 0 when there is none.
    if (file.fixed && file.data) {
        const std::uint32_t listed =
            file.fixed->pulseWidths.empty() ? 0 : file.fixed->pulseWidths[0].points;
        if (listed != file.data->count) {
            file.notes.push_back("FxdParams gives " + std::to_string(listed) + " points, DataPts " +
                                 std::to_string(file.data->count));
        }
    }
    if (file.data) {
        for (const ScaledPoints &s : file.data->traces) {
            if (s.points.size() != file.data->count) {
                file.notes.push_back("DataPts gives " + std::to_string(file.data->count) +
                                     " points, and " + std::to_string(s.points.size()) +
                                     " under scale factor " + std::to_string(s.scaleFactor));
                break;
            }
        }
    }
    return result;
}

ReadResult ReadFile(const std::string &path) {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        ReadResult r;
        r.failure = ReadResult::Failure::Open;
        r.error = "cannot open " + path + ": " + std::strerror(errno);
        return r;
    }
    // Read in one piece when the size is known (a plain file), in chunks
    // otherwise (a pipe).
    std::vector<std::uint8_t> bytes;
    long known = -1;
    // Seeking fails on a pipe, and known stays -1; the reading then starts where the stream
    // stands.
    if (std::fseek(in, 0, SEEK_END) == 0) {
        known = std::ftell(in);
        std::rewind(in);
    }
    if (known > 0) {
        bytes.resize(static_cast<std::size_t>(known));
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    }
    // Runs after the single read too: it usually gets 0 bytes and ends, but picks up what was
    // appended meanwhile.
    std::uint8_t chunk[65536];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, in);
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) {
            break;
        }
    }
    // A short count means the end or an error, and the stream can tell which until it is closed.
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        ReadResult r;
        r.failure = ReadResult::Failure::Open;
        r.error = "cannot read " + path;
        return r;
    }
    ReadResult r = Read(bytes.data(), bytes.size());
    if (!r.ok()) {
        r.error = path + ": " + r.error;
    }
    return r;
}

double GroupIndex(const FixedParams &fixed) {
    return fixed.groupIndex / 100000.0;
}

// The factor 1e-4 turns the time into microseconds, and 0.299792458 is the speed of light in
// kilometres per microsecond. At index 1.468, 100000 is 10 microseconds and gives 2.042183 km; the
// time is not halved.
double DistanceKm(double time, double groupIndex) {
    if (!(groupIndex > 0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return time * 1e-4 * 0.299792458 / groupIndex;
}

double PointSpacingKm(const FixedParams &fixed) {
    if (fixed.pulseWidths.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // A spacing of 50000 is 5 time units a point, 0.000102 km at index 1.468. Any further pulse
    // width is left aside.
    return DistanceKm(fixed.pulseWidths[0].dataSpacing / 10000.0, GroupIndex(fixed));
}

// A scale factor of 1000 stands for 1, so the value 12345 is 12.345 dB; 500 would halve it.
double LevelDb(std::uint16_t value, std::uint16_t scaleFactor) {
    return value * (scaleFactor / 1000.0) / 1000.0;
}

// Looks at the first two characters of the code: "1F" gives "reflective", "0E" gives "end of
// fibre, non-reflective" and "2A" gives "code 2A (added)". A character the code is too short for
// counts as '?'.
std::string EventKind(const Event &event) {
    const char reflect = event.code.empty() ? '?' : event.code[0];
    const char origin = event.code.size() < 2 ? '?' : event.code[1];
    std::string kind = reflect == '1'   ? "reflective"
                       : reflect == '0' ? "non-reflective"
                                        : "code " + event.code.substr(0, 2);
    if (origin == 'E') {
        return reflect == '0' || reflect == '1' ? "end of fibre, " + kind : "end of fibre";
    }
    if (origin == 'A') {
        kind += " (added)";
    } else if (origin == 'M') {
        kind += " (moved)";
    }
    return kind;
}

} // namespace sor
