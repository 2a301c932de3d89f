#include "unit_model.h"

#include "synthetic.h"
#include "vellink.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace velunit {

namespace {

constexpr std::uint32_t kUnknownSize = 0xffffffffu;

// A decimal integer with an optional minus sign and nothing else.
bool ParseInteger(const std::string &text, std::int64_t &value) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    if (i == text.size()) {
        return false;
    }
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
    }
    value = negative ? -v : v;
    return true;
}

Bytes ToBytes(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

void PutBigEndian32(Bytes &out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

// The command table: each command's word, whether it is a query, and what it
// does. A handler gets the text after the first blank (empty when there is
// none) and answers through the model.
struct Commands {
    using Handler = void (*)(UnitModel &, std::uint64_t, const std::string &,
                             std::vector<Output> &);
    struct Entry {
        const char *word;
        bool query;
        bool takesArgs;
        Handler handler;
    };

    static void Reset(UnitModel &m, std::uint64_t now, const std::string &,
                      std::vector<Output> &out) {
        m.ForgetExchange();
        m.AnswerOk(now, out);
    }

    static void Events(UnitModel &m, std::uint64_t now, const std::string &,
                       std::vector<Output> &out) {
        m.AnswerData(now, EventTable(m.config_.fibre), out);
    }

    static void Wave(UnitModel &m, std::uint64_t now, const std::string &args,
                     std::vector<Output> &out) {
        std::int64_t n[3] = {};
        std::size_t from = 0;
        for (int i = 0; i < 3; ++i) {
            const std::size_t comma = i < 2 ? args.find(',', from) : std::string::npos;
            if (i < 2 && comma == std::string::npos) {
                m.AnswerError(now, kErrBadArgument, out);
                return;
            }
            const std::string piece =
                args.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            if (!ParseInteger(piece, n[i])) {
                m.AnswerError(now, kErrBadArgument, out);
                return;
            }
            from = comma + 1;
        }
        if (n[1] < 0 || n[1] > kMaxPoints) {
            m.AnswerError(now, kErrBadArgument, out);
            return;
        }
        m.AnswerData(now, Waveform(n[0], n[1], n[2], m.config_.fibre), out);
    }

    static void Download(UnitModel &m, std::uint64_t now, const std::string &,
                         std::vector<Output> &out) {
        m.downloading_ = true;
        m.haveSizeField_ = false;
        m.file_.clear();
        m.AnswerOk(now, out);
    }

    // MED n and SVF n: settings the unit only checks.
    static void Setting(UnitModel &m, std::uint64_t now, const std::string &args,
                        std::vector<Output> &out) {
        std::int64_t value = 0;
        if (!ParseInteger(args, value) || value < 0) {
            m.AnswerError(now, kErrBadArgument, out);
            return;
        }
        m.AnswerOk(now, out);
    }

    static void Save(UnitModel &m, std::uint64_t now, const std::string &args,
                     std::vector<Output> &out) {
        if (args.empty() || args.find(' ') != std::string::npos) {
            m.AnswerError(now, kErrBadArgument, out);
            return;
        }
        m.saved_[args] = m.measurement_;
        m.AnswerOk(now, out);
    }

    static void FileRead(UnitModel &m, std::uint64_t now, const std::string &args,
                         std::vector<Output> &out) {
        if (args.empty()) {
            m.AnswerError(now, kErrBadArgument, out);
            return;
        }
        const auto it = m.saved_.find(args);
        if (it == m.saved_.end()) {
            m.AnswerError(now, kErrNoSuchFile, out);
            return;
        }
        Bytes answer;
        answer.reserve(it->second.size() + 4);
        PutBigEndian32(answer, static_cast<std::uint32_t>(it->second.size()));
        answer.insert(answer.end(), it->second.begin(), it->second.end());
        m.AnswerData(now, answer, out);
    }

    static const Entry *Find(const std::string &word) {
        static const Entry table[] = {
            {"RST", false, false, &Reset},  {"EVENT?", true, false, &Events},
            {"DAT?", true, true, &Wave},    {"DWNLD", false, false, &Download},
            {"MED", false, true, &Setting}, {"SVF", false, true, &Setting},
            {"SAV", false, true, &Save},    {"FRD?", true, true, &FileRead},
        };
        for (const Entry &e : table) {
            if (word == e.word) {
                return &e;
            }
        }
        return nullptr;
    }
};

UnitModel::UnitModel(UnitConfig config) : config_(std::move(config)) {
    rng_ = config_.seed;
    measurement_ = config_.measurementFile
                       ? *config_.measurementFile
                       : MeasurementFile(config_.fibre, config_.measurementPoints);
}

// ---- input ----------------------------------------------------------------

void UnitModel::OnHostBytes(std::uint64_t now, const std::uint8_t *data, std::size_t size,
                            std::vector<Output> &out) {
    if (reader_.InFrame() && now >= FrameDeadline()) {
        // Too late for a NAK to help: see the header.
        ++counters_.framesAbandoned;
        reader_.Reset();
        Log("host frame abandoned: " + std::to_string(now - frameStartedAt_) +
            " ms after it began, silent for " + std::to_string(now - lastHostByteAt_) + " ms");
    }
    bool purge = false;
    for (std::size_t i = 0; i < size; ++i) {
        if (purge) {
            counters_.strayBytes += size - i;
            break;
        }
        TakeByte(now, data[i], out, purge);
    }
    if (size > 0) {
        lastHostByteAt_ = now;
    }
}

void UnitModel::TakeByte(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out,
                         bool &purge) {
    if (!reader_.InFrame()) {
        if (byte == kStx) {
            if (inFlight_) {
                ++counters_.lostAcks;
                Log("new frame while awaiting the answer to " + TypeName(inFlight_->type) +
                    ": taken as acknowledged");
                inFlight_.reset();
                queue_.clear();
            }
            reader_.Push(byte);
            frameStartedAt_ = now;
            return;
        }
        if (inFlight_ && (byte == kAck || byte == kNak)) {
            OnAnswerByte(now, byte, out);
            return;
        }
        ++counters_.strayBytes;
        return;
    }
    switch (reader_.Push(byte)) {
    case FrameReader::Result::Pending:
    case FrameReader::Result::Stray:
        return;
    case FrameReader::Result::Frame: {
        const Bytes data = reader_.data();
        OnFrame(now, reader_.type(), data, out);
        return;
    }
    case FrameReader::Result::BadLength:
        Log("host frame refused: LEN " + std::to_string(reader_.length()));
        purge = true;
        break;
    case FrameReader::Result::BadEtx:
        Log("host frame refused: no ETX after the data");
        purge = true;
        break;
    case FrameReader::Result::BadBcc:
        Log("host frame refused: check character");
        break;
    }
    ++counters_.framesRefused;
    if (!silent_) {
        Answer(now, kNak, out);
    }
}

void UnitModel::OnAnswerByte(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out) {
    if (byte == kAck) {
        ++counters_.acksReceived;
        Log("host> ACK");
        Delivered(now, out);
        return;
    }
    ++counters_.naksReceived;
    if (static_cast<double>(now) < inFlight_->startsAt) {
        ++counters_.earlyNaks;
        if (config_.earlyNak == EarlyNak::Ignore) {
            Log("host> NAK before " + TypeName(inFlight_->type) + " went out: ignored");
            return;
        }
    }
    if (inFlight_->naks < config_.nakResends) {
        ++inFlight_->naks;
        ++counters_.nakResends;
        Log("host> NAK: resend " + std::to_string(inFlight_->naks));
        SendFrame(now, config_.turnaroundMs, out);
        return;
    }
    ++counters_.blocksGivenUp;
    Log("host> NAK: " + TypeName(inFlight_->type) + " given up");
    ForgetExchange();
}

void UnitModel::OnFrame(std::uint64_t now, std::uint8_t type, const Bytes &data,
                        std::vector<Output> &out) {
    ++counters_.framesReceived;
    received_.push_back({now, type, data});
    Log("host> " + Describe(type, data));
    if (config_.silentAfter >= 0 &&
        counters_.framesReceived > static_cast<std::uint64_t>(config_.silentAfter)) {
        if (!silent_) {
            Log("silent from now on");
        }
        silent_ = true;
    }
    if (silent_) {
        return;
    }
    if (deliberateNaks_ < static_cast<std::uint64_t>(config_.nakFirst < 0 ? 0 : config_.nakFirst)) {
        ++deliberateNaks_;
        ++counters_.framesRefused;
        Answer(now, kNak, out);
        return;
    }
    Answer(now, kAck, out);

    if (type != SND_CMD_NEXT) {
        answer_.clear();
        answerNext_ = 0;
    }
    switch (type) {
    case SND_CMD_NEXT:
        downloading_ = false;
        if (answerNext_ < answer_.size()) {
            Queue(now, answer_[answerNext_++], out);
        } else {
            AnswerError(now, kErrNothingPending, out);
        }
        return;
    case SND_CMD_CONTINUE:
        if (!downloading_) {
            AnswerError(now, kErrNotDownloading, out);
            return;
        }
        OnFileBlock(now, type, data, out);
        return;
    case SND_CMD_LAST:
        if (downloading_) {
            OnFileBlock(now, type, data, out);
            return;
        }
        OnCommand(now, type, std::string(data.begin(), data.end()), out);
        return;
    case SND_CMD_QUERY:
        downloading_ = false;
        OnCommand(now, type, std::string(data.begin(), data.end()), out);
        return;
    default:
        AnswerError(now, kErrBadBlockType, out);
        return;
    }
}

void UnitModel::OnCommand(std::uint64_t now, std::uint8_t type, const std::string &text,
                          std::vector<Output> &out) {
    const std::size_t blank = text.find(' ');
    const std::string word = text.substr(0, blank);
    const std::string args = blank == std::string::npos ? "" : text.substr(blank + 1);

    auto reply = config_.replies.find(text);
    if (reply == config_.replies.end()) {
        reply = config_.replies.find(word);
    }
    if (reply != config_.replies.end()) {
        AnswerReply(now, reply->second, out);
        return;
    }

    const Commands::Entry *entry = Commands::Find(word);
    if (entry == nullptr) {
        AnswerError(now, kErrUnknownCommand, out);
        return;
    }
    if (entry->query != (type == SND_CMD_QUERY)) {
        AnswerError(now, kErrWrongType, out);
        return;
    }
    if (!entry->takesArgs && blank != std::string::npos) {
        AnswerError(now, kErrBadArgument, out);
        return;
    }
    entry->handler(*this, now, args, out);
}

void UnitModel::OnFileBlock(std::uint64_t now, std::uint8_t type, const Bytes &data,
                            std::vector<Output> &out) {
    std::size_t from = 0;
    if (!haveSizeField_) {
        if (data.size() < 4) {
            downloading_ = false;
            AnswerError(now, kErrSizeMismatch, out);
            return;
        }
        sizeField_ = static_cast<std::uint32_t>(data[0]) << 24 |
                     static_cast<std::uint32_t>(data[1]) << 16 |
                     static_cast<std::uint32_t>(data[2]) << 8 | data[3];
        haveSizeField_ = true;
        from = 4;
    }
    file_.insert(file_.end(), data.begin() + static_cast<std::ptrdiff_t>(from), data.end());
    if (type == SND_CMD_CONTINUE) {
        AnswerOk(now, out);
        return;
    }

    downloading_ = false;
    if (config_.checkDownloadSize && sizeField_ != kUnknownSize && sizeField_ != file_.size()) {
        Log("download refused: size field " + std::to_string(sizeField_) + ", received " +
            std::to_string(file_.size()));
        AnswerError(now, kErrSizeMismatch, out);
        return;
    }
    downloads_.push_back(file_);
    Log("download complete: " + std::to_string(file_.size()) + " bytes");
    if (!config_.storeDir.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "download-%03zu.bin", downloads_.size());
        const std::string path = config_.storeDir + "/" + name;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(file_.data()),
                   static_cast<std::streamsize>(file_.size()));
        file.close();
        if (!file) {
            Log("cannot write " + path);
            AnswerError(now, kErrStoreFailed, out);
            return;
        }
        Log("stored as " + path);
    }
    AnswerOk(now, out);
    for (const Block &block : config_.downloadEnd) {
        Queue(now, block, out);
    }
}

// ---- answers --------------------------------------------------------------

void UnitModel::AnswerOk(std::uint64_t now, std::vector<Output> &out) {
    Queue(now, {RCV_CMD_OK, {}}, out);
}

void UnitModel::AnswerError(std::uint64_t now, long long number, std::vector<Output> &out) {
    Queue(now, {RCV_CMD_ERROR, ToBytes(std::to_string(number))}, out);
}

void UnitModel::AnswerData(std::uint64_t now, const Bytes &data, std::vector<Output> &out) {
    answer_.clear();
    std::size_t at = 0;
    do {
        const std::size_t n = data.size() - at < kMaxData ? data.size() - at : kMaxData;
        const bool last = at + n == data.size();
        answer_.push_back({static_cast<std::uint8_t>(last ? RCV_DATA_LAST : RCV_DATA_CONTINUE),
                           Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                 data.begin() + static_cast<std::ptrdiff_t>(at + n))});
        at += n;
    } while (at < data.size());
    answerNext_ = 1;
    Queue(now, answer_[0], out);
}

void UnitModel::AnswerReply(std::uint64_t now, const Reply &reply, std::vector<Output> &out) {
    switch (reply.kind) {
    case Reply::Kind::Error:
        AnswerError(now, reply.error, out);
        return;
    case Reply::Kind::Block:
        Queue(now, reply.block, out);
        return;
    case Reply::Kind::Raw:
        Log("unit> raw reply of " + std::to_string(reply.raw.size()) + " bytes");
        Emit(now, config_.turnaroundMs, reply.raw, out);
        return;
    }
}

void UnitModel::Queue(std::uint64_t now, Block block, std::vector<Output> &out) {
    queue_.push_back(std::move(block));
    if (!inFlight_) {
        SendNext(now, out);
    }
}

// ---- sending --------------------------------------------------------------

void UnitModel::SendNext(std::uint64_t now, std::vector<Output> &out) {
    if (queue_.empty()) {
        return;
    }
    const Block block = std::move(queue_.front());
    queue_.pop_front();
    InFlight f;
    f.type = block.type;
    f.frame = EncodeFrame(block.type, block.data);
    inFlight_ = std::move(f);
    std::uint64_t delay = config_.turnaroundMs;
    if (config_.lateBlock >= 0 &&
        counters_.blocksSent == static_cast<std::uint64_t>(config_.lateBlock)) {
        delay += config_.lateByMs;
        Log("unit> the next block is late by " + std::to_string(config_.lateByMs) + " ms");
    }
    ++counters_.blocksSent;
    Log("unit> " + Describe(block.type, block.data));
    SendFrame(now, delay, out);
}

void UnitModel::SendFrame(std::uint64_t now, std::uint64_t delayMs, std::vector<Output> &out) {
    const double end = Emit(now, delayMs, inFlight_->frame, out, &inFlight_->startsAt);
    inFlight_->deadline = static_cast<std::uint64_t>(std::ceil(end)) + config_.ackTimeoutMs;
}

void UnitModel::Answer(std::uint64_t now, std::uint8_t byte, std::vector<Output> &out) {
    if (byte == kNak) {
        ++counters_.naksSent;
    }
    Log(byte == kAck ? "unit> ACK" : "unit> NAK");
    Emit(now, config_.ackDelayMs, {byte}, out);
}

double UnitModel::Emit(std::uint64_t now, std::uint64_t delayMs, Bytes bytes,
                       std::vector<Output> &out, double *startsAt) {
    double start = static_cast<double>(now + delayMs);
    if (lineFreeAt_ > start) {
        start = std::ceil(lineFreeAt_);
    }
    if (startsAt != nullptr) {
        *startsAt = start;
    }
    if (silent_) {
        counters_.bytesSilenced += bytes.size();
        return start;
    }
    Bytes sent;
    sent.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if (Chance(config_.dropRate)) {
            ++counters_.bytesDropped;
            continue;
        }
        if (Chance(config_.corruptRate)) {
            ++counters_.bytesCorrupted;
            b = static_cast<std::uint8_t>(b ^ (1u << (rng_ % 8)));
        }
        sent.push_back(b);
    }
    if (sent.empty()) {
        return start;
    }
    lineFreeAt_ = start + static_cast<double>(sent.size()) * config_.msPerByte;
    out.push_back({std::move(sent), static_cast<std::uint64_t>(start) - now, config_.msPerByte});
    return lineFreeAt_;
}

void UnitModel::Delivered(std::uint64_t now, std::vector<Output> &out) {
    inFlight_.reset();
    SendNext(now, out);
}

void UnitModel::ForgetExchange() {
    inFlight_.reset();
    queue_.clear();
    answer_.clear();
    answerNext_ = 0;
    downloading_ = false;
    haveSizeField_ = false;
    file_.clear();
}

void UnitModel::HostGone() {
    reader_.Reset();
    ForgetExchange();
    Log("host gone");
}

// ---- timers ---------------------------------------------------------------

void UnitModel::Tick(std::uint64_t now, std::vector<Output> &out) {
    if (reader_.InFrame() && now >= FrameDeadline()) {
        ++counters_.framesAbandoned;
        reader_.Reset();
        Log("host frame abandoned: incomplete " + std::to_string(now - frameStartedAt_) +
            " ms after it began");
        if (!silent_) {
            Answer(now, kNak, out);
        }
    }
    if (inFlight_ && now >= inFlight_->deadline) {
        if (inFlight_->timeouts < config_.timeoutResends) {
            ++inFlight_->timeouts;
            ++counters_.timeoutResends;
            Log("no answer from the host: resend");
            SendFrame(now, 0, out);
        } else {
            ++counters_.blocksGivenUp;
            Log("no answer from the host: " + TypeName(inFlight_->type) + " taken as delivered");
            Delivered(now, out);
        }
    }
}

std::optional<std::uint64_t> UnitModel::NextDeadline() const {
    std::optional<std::uint64_t> next;
    if (reader_.InFrame()) {
        next = FrameDeadline();
    }
    if (inFlight_ && (!next || inFlight_->deadline < *next)) {
        next = inFlight_->deadline;
    }
    return next;
}

// ---- helpers --------------------------------------------------------------

std::uint64_t UnitModel::FrameDeadline() const {
    const std::uint64_t silence = lastHostByteAt_ + config_.frameTimeoutMs;
    // Until the header is in, the frame may be as long as any.
    const std::size_t size = reader_.frameSize() != 0 ? reader_.frameSize() : kMaxData + 6;
    const std::uint64_t whole =
        frameStartedAt_ +
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(size) * config_.msPerByte)) +
        config_.frameTimeoutMs;
    return whole < silence ? whole : silence;
}

bool UnitModel::Chance(double rate) {
    if (rate <= 0) {
        return false;
    }
    // splitmix64: the same sequence for a seed on every platform.
    rng_ += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = rng_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0) < rate;
}

void UnitModel::Log(const std::string &line) const {
    if (config_.log) {
        config_.log(line);
    }
}

} // namespace velunit
