/*
 * Carries out the commands of an emulated measuring unit. The link calls OnFrame with a block's
 * type and data; OnFrame either continues a data answer, adds to a download or passes text to
 * OnCommand, which looks first in the scripted replies and then in the command table. Handlers
 * change the model's state and reply through the Answer methods, which hand blocks to the link.
 * Two exchanges span several frames: a data answer (answer_, answerNext_) and a download
 * (downloading_, haveSizeField_, sizeField_, file_). Saved files and finished downloads outlive
 * both.
 */
#include "unit_model.h"

#include "synthetic.h"
#include "vellink.h"

#include <cstdio>
#include <fstream>
#include <utility>

namespace velunit {

namespace {

// A size field with this value switches off the length check at the end of a download.
constexpr std::uint32_t kUnknownSize = 0xffffffffu;

// A decimal integer with an optional minus sign and nothing else.
bool ParseInteger(const std::string &text, std::int64_t &value) {
    // At most 18 characters, sign included, so the sum below stays under 10^18 and cannot overflow
    // 64 bits.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    // A lone "-" has no digits and is refused. On each failure value is left as it was.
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
    // OnCommand checks query and takesArgs before it calls the handler, so a handler runs only for
    // the right block type. With takesArgs set, the handler itself must still refuse empty or
    // malformed text.
    struct Entry {
        const char *word;
        bool query;
        bool takesArgs;
        Handler handler;
    };

    static void Reset(UnitModel &m, std::uint64_t now, const std::string &,
                      std::vector<Output> &out) {
        // Forgetting comes before the answer, since it drops the link's blocks and would otherwise
        // drop this OK as well. Files kept by SAV stay.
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
            // Only the first two numbers end at a comma; the third takes all the remaining text.
            // "0,100,5,7" therefore gives "5,7" as its last piece, which ParseInteger refuses.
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
        // The count is bounded before Waveform builds the trace: at 2 bytes a point, the largest
        // answer is 2 MiB. Start and step may be negative as far as this check goes.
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
        // Drops bytes left by an earlier download that was refused or broken off, which would
        // otherwise begin the new file.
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
        // A name is one word. Since args starts right after the first blank, a second blank in the
        // command also ends up here and is refused.
        if (args.empty() || args.find(' ') != std::string::npos) {
            m.AnswerError(now, kErrBadArgument, out);
            return;
        }
        // Saving under a name already in use replaces that entry.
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
        // The size counts the file alone, not these 4 bytes: a 1000-byte file makes a 1004-byte
        // answer.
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
        // The match is exact, including case and the question mark. The table is static, so the
        // returned pointer stays valid.
        for (const Entry &e : table) {
            if (word == e.word) {
                return &e;
            }
        }
        return nullptr;
    }
};

// config_ must be declared before link_ in the class, because link_ is built from it. The
// measurement file is fixed here, so later changes through config() do not alter it, while EVENT?
// and DAT? read the fibre anew each time.
UnitModel::UnitModel(UnitConfig config) : config_(std::move(config)), link_(config_, *this) {
    measurement_ = config_.measurementFile
                       ? *config_.measurementFile
                       : MeasurementFile(config_.fibre, config_.measurementPoints);
}

// ---- frames -----------------------------------------------------------------

void UnitModel::OnFrame(std::uint64_t now, std::uint8_t type, const Bytes &data,
                        std::vector<Output> &out) {
    // Any block other than SND_CMD_NEXT abandons the data answer under way, so a later
    // SND_CMD_NEXT cannot resume it.
    if (type != SND_CMD_NEXT) {
        answer_.clear();
        answerNext_ = 0;
    }
    switch (type) {
    case SND_CMD_NEXT:
        downloading_ = false;
        // answerNext_ stops at answer_.size(), so asking again after the last block gives
        // kErrNothingPending.
        if (answerNext_ < answer_.size()) {
            link_.Send(now, answer_[answerNext_++], out);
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
        // During a download the data is not read as a command: even the text "RST" would be stored
        // as the file's last bytes.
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
    // Without a blank, substr gets npos as its length and word is the whole text.
    const std::string word = text.substr(0, blank);
    const std::string args = blank == std::string::npos ? "" : text.substr(blank + 1);

    // Scripted replies come before the table, so they also cover unknown commands and skip the
    // type and argument checks. The handler does not run: a scripted DWNLD starts no download.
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
    // The test is for the blank, not for args, so "RST" with a trailing blank is refused too.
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
        // The size field must lie whole in the first block; it is not gathered across blocks.
        if (data.size() < 4) {
            downloading_ = false;
            AnswerError(now, kErrSizeMismatch, out);
            return;
        }
        // Big-endian: bytes 00 00 01 2C give 300. These 4 bytes are skipped below and do not count
        // towards the file.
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

    // Cleared before the checks, so a refused download also leaves download mode and the next
    // SND_CMD_LAST is a command again.
    downloading_ = false;
    if (config_.checkDownloadSize && sizeField_ != kUnknownSize && sizeField_ != file_.size()) {
        Log("download refused: size field " + std::to_string(sizeField_) + ", received " +
            std::to_string(file_.size()));
        AnswerError(now, kErrSizeMismatch, out);
        return;
    }
    // Recorded before the write to storeDir, so downloads() holds the file even if storing fails.
    // Its new size numbers the file name, starting at download-001.bin.
    downloads_.push_back(file_);
    Log("download complete: " + std::to_string(file_.size()) + " bytes");
    if (!config_.storeDir.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "download-%03zu.bin", downloads_.size());
        const std::string path = config_.storeDir + "/" + name;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(file_.data()),
                   static_cast<std::streamsize>(file_.size()));
        // Closing flushes the buffered bytes, so the test below also catches errors that show only
        // then.
        file.close();
        if (!file) {
            Log("cannot write " + path);
            AnswerError(now, kErrStoreFailed, out);
            return;
        }
        Log("stored as " + path);
    }
    AnswerOk(now, out);
    // These follow the OK and are sent only for an accepted download; the refusals above return
    // before this point.
    for (const Block &block : config_.downloadEnd) {
        link_.Send(now, block, out);
    }
}

// ---- answers --------------------------------------------------------------

void UnitModel::AnswerOk(std::uint64_t now, std::vector<Output> &out) {
    link_.Send(now, {RCV_CMD_OK, {}}, out);
}

// The number is a long long because scripted replies may carry values outside UnitError.
void UnitModel::AnswerError(std::uint64_t now, long long number, std::vector<Output> &out) {
    link_.Send(now, {RCV_CMD_ERROR, ToBytes(std::to_string(number))}, out);
}

void UnitModel::AnswerData(std::uint64_t now, const Bytes &data, std::vector<Output> &out) {
    answer_.clear();
    std::size_t at = 0;
    // The body runs at least once, so empty data still yields one empty RCV_DATA_LAST. 600 bytes
    // become blocks of 256, 256 and 88, and only the third is marked last.
    do {
        const std::size_t n = data.size() - at < kMaxData ? data.size() - at : kMaxData;
        const bool last = at + n == data.size();
        answer_.push_back({static_cast<std::uint8_t>(last ? RCV_DATA_LAST : RCV_DATA_CONTINUE),
                           Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                 data.begin() + static_cast<std::ptrdiff_t>(at + n))});
        at += n;
    } while (at < data.size());
    // Block 0 goes out at once; the rest wait in answer_ for SND_CMD_NEXT.
    answerNext_ = 1;
    link_.Send(now, answer_[0], out);
}

// Scripted replies leave answer_ empty, as OnFrame cleared it, so a SND_CMD_NEXT after one gets
// kErrNothingPending.
void UnitModel::AnswerReply(std::uint64_t now, const Reply &reply, std::vector<Output> &out) {
    switch (reply.kind) {
    case Reply::Kind::Error:
        AnswerError(now, reply.error, out);
        return;
    case Reply::Kind::Block:
        link_.Send(now, reply.block, out);
        return;
    case Reply::Kind::Raw:
        link_.SendRaw(now, reply.raw, out);
        return;
    }
}

void UnitModel::ForgetExchange() {
    link_.Forget();
    OnExchangeLost();
}

// sizeField_ needs no reset: it is read only after haveSizeField_ has been set again by a first
// block.
void UnitModel::OnExchangeLost() {
    answer_.clear();
    answerNext_ = 0;
    downloading_ = false;
    haveSizeField_ = false;
    file_.clear();
}

void UnitModel::HostGone() {
    link_.HostGone();
    OnExchangeLost();
}

void UnitModel::Log(const std::string &line) const {
    if (config_.log) {
        config_.log(line);
    }
}

} // namespace velunit
