// The Telnet codec of rfc2217:// ports. See telnet.h.
#include "platform/net/telnet.h"

#include <cstring>

namespace platform {
namespace net {

namespace {

// The decoder's states: where the last byte left it.
enum : std::uint8_t {
    // The state is kept in Telnet between calls, so a command cut off at the end of one buffer
    // resumes with the first byte of the next. The values index Handlers below.
    T_DATA = 0, // plain data
    T_COMMAND,  // after IAC
    T_OPTION,   // after IAC and a verb: the option byte comes
    T_SUB,      // after IAC SB: the option byte comes
    T_SUB_DATA, // in a sub-negotiation
    T_SUB_IAC,  // after IAC in a sub-negotiation
    T_STATES,
};

// The bits of Telnet::local and Telnet::remote. An entry holds 0, ASKED or ON: an answer from the
// server replaces ASKED, it is not added to it.
constexpr std::uint8_t ON = 1;
constexpr std::uint8_t ASKED = 2;

struct Output {
    std::uint8_t *data;
    std::size_t length;
};

// All or nothing: with 1022 bytes waiting, a 3-byte reply is refused whole and the queue stays as
// it was.
bool Queue(Telnet &t, const std::uint8_t *bytes, std::size_t n) {
    if (t.controlLength + n > CONTROL_SIZE) {
        // Only a server that floods us with requests gets here; its later
        // ones go unanswered rather than cut in half.
        return false;
    }
    std::memcpy(t.control + t.controlLength, bytes, n);
    t.controlLength += n;
    return true;
}

void Reply(Telnet &t, std::uint8_t verb, std::uint8_t option) {
    const std::uint8_t bytes[3] = {IAC, verb, option};
    Queue(t, bytes, 3);
}

// Options this side takes up when asked: the server may DO them.
bool LocalSupported(std::uint8_t option) {
    return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}

// Options the server may do: ECHO is refused, an echo of our blocks would be
// read as the unit's answer.
bool RemoteSupported(std::uint8_t option) {
    return option == OPT_BINARY || option == OPT_SGA;
}

// Answers a verb only when it changes the option's state, which is what prevents reply loops.
// After our WILL BINARY the entry is ASKED, so the server's DO sets ON silently; a DO out of the
// blue finds 0 and gets a WILL; a repeated DO finds ON and gets nothing.
void Negotiate(Telnet &t, std::uint8_t verb, std::uint8_t option) {
    ++t.negotiations;
    std::uint8_t &local = t.local[option];
    std::uint8_t &remote = t.remote[option];
    switch (verb) {
    case DO:
        if (!LocalSupported(option)) {
            Reply(t, WONT, option);
            break;
        }
        if ((local & ON) == 0) {
            if ((local & ASKED) == 0) {
                Reply(t, WILL, option);
            }
            local = ON;
        }
        if (option == OPT_COM_PORT) {
            t.comPortAccepted = true;
            t.comPortRefused = false;
        }
        break;
    case DONT:
        if ((local & ON) != 0 && (local & ASKED) == 0) {
            Reply(t, WONT, option);
        }
        // Clears ASKED as well: a refusal of our request ends it without a reply, and a later DO
        // counts as a new request of the server's.
        local = 0;
        if (option == OPT_COM_PORT) {
            t.comPortRefused = true;
            t.comPortAccepted = false;
        }
        break;
    case WILL:
        if (!RemoteSupported(option)) {
            Reply(t, DONT, option);
            break;
        }
        if ((remote & ON) == 0) {
            if ((remote & ASKED) == 0) {
                Reply(t, DO, option);
            }
            remote = ON;
        }
        break;
    // OnCommand stores only the four verbs, so nothing but WONT arrives here.
    default: // WONT
        if ((remote & ON) != 0 && (remote & ASKED) == 0) {
            Reply(t, DONT, option);
        }
        remote = 0;
        break;
    }
}

// Runs at IAC SE and records a complete COM-PORT-OPTION message for TelnetAnswer; an empty or
// overlong one leaves the earlier answers untouched.
void EndSub(Telnet &t) {
    if (t.sbOption != OPT_COM_PORT || t.sbLength == 0 || t.sbOverflow) {
        return;
    }
    const std::uint8_t command = t.sb[0];
    // Server commands run from 100 to 112. 101 becomes c = 1, the baud rate; the upper check keeps
    // c inside t.answer.
    if (command < CPO_SERVER_OFFSET || command - CPO_SERVER_OFFSET >= CPO_COMMANDS) {
        return;
    }
    const std::uint8_t c = static_cast<std::uint8_t>(command - CPO_SERVER_OFFSET);
    std::uint32_t value = 0;
    // Values are big-endian: a baud rate of 00 00 25 80 gives 9600. A signature has no number, so
    // it is recorded as answered with value 0.
    const std::size_t size = c == CPO_SET_BAUDRATE ? 4 : 1;
    if (c != CPO_SIGNATURE) {
        if (t.sbLength < 1 + size) {
            return;
        }
        for (std::size_t i = 0; i < size; ++i) {
            value = value << 8 | t.sb[1 + i];
        }
    }
    if (c == CPO_NOTIFY_LINESTATE) {
        // Collected with OR, because t.answer keeps only the latest notification and would lose an
        // error reported just before it.
        t.lineErrors = static_cast<std::uint8_t>(t.lineErrors | (value & LINE_ERRORS));
    }
    t.answer[c] = value;
    t.answered |= std::uint32_t{1} << c;
}

void OnData(Telnet &t, std::uint8_t b, Output &out) {
    if (b == IAC) {
        t.state = T_COMMAND;
    } else {
        out.data[out.length++] = b;
    }
}

void OnCommand(Telnet &t, std::uint8_t b, Output &out) {
    switch (b) {
    case IAC:
        out.data[out.length++] = IAC;
        t.state = T_DATA;
        break;
    case WILL:
    case WONT:
    case DO:
    case DONT:
        t.verb = b;
        t.state = T_OPTION;
        break;
    case SB:
        t.state = T_SUB;
        break;
    default:
        // NOP, data mark, go-ahead, a stray SE and the rest carry nothing
        // for a binary line.
        t.state = T_DATA;
        break;
    }
}

void OnOption(Telnet &t, std::uint8_t b, Output &) {
    Negotiate(t, t.verb, b);
    t.state = T_DATA;
}

void OnSub(Telnet &t, std::uint8_t b, Output &) {
    t.sbOption = b;
    t.sbLength = 0;
    t.sbOverflow = false;
    t.state = T_SUB_DATA;
}

// Bytes past SB_SIZE only set the flag, so that EndSub drops the whole message instead of reading
// a cut one.
void Append(Telnet &t, std::uint8_t b) {
    if (t.sbLength < SB_SIZE) {
        t.sb[t.sbLength++] = b;
    } else {
        t.sbOverflow = true;
    }
}

void OnSubData(Telnet &t, std::uint8_t b, Output &) {
    if (b == IAC) {
        t.state = T_SUB_IAC;
    } else {
        Append(t, b);
    }
}

void OnSubIac(Telnet &t, std::uint8_t b, Output &out) {
    if (b == SE) {
        EndSub(t);
        t.state = T_DATA;
    } else if (b == IAC) {
        Append(t, IAC);
        t.state = T_SUB_DATA;
    } else {
        // A sub-negotiation that was never closed: dropped, and the byte
        // taken as the command it is.
        OnCommand(t, b, out);
    }
}

using Handler = void (*)(Telnet &, std::uint8_t, Output &);

// Indexed by t.state, so the order must be that of the T_ values.
const Handler Handlers[T_STATES] = {OnData, OnCommand, OnOption, OnSub, OnSubData, OnSubIac};

} // namespace

void TelnetInit(Telnet &t, bool comPort) {
    std::memset(&t, 0, sizeof t);
    t.state = T_DATA;
    if (!comPort) {
        return;
    }
    const std::uint8_t requests[][2] = {
        {WILL, OPT_BINARY}, {DO, OPT_BINARY}, {WILL, OPT_SGA}, {DO, OPT_SGA}, {WILL, OPT_COM_PORT},
    };
    // Marking each request ASKED lets Negotiate take the server's agreement as the answer, not as
    // a request to be answered again.
    for (const auto &r : requests) {
        Reply(t, r[0], r[1]);
        (r[0] == WILL ? t.local : t.remote)[r[1]] = ASKED;
    }
}

// Each input byte yields at most one output byte, hence room for n is enough. The buffers must not
// overlap, as runs are copied with memcpy. For 41 42 FF FF 43 a run of two is copied, the IAC pair
// adds one FF, and a run of one follows: 4 bytes returned.
std::size_t TelnetDecode(Telnet &t, const std::uint8_t *in, std::size_t n, std::uint8_t *out) {
    Output output{out, 0};
    std::size_t i = 0;
    while (i < n) {
        if (t.state == T_DATA) {
            // The common case, data without IAC, in one copy.
            const void *found = std::memchr(in + i, IAC, n - i);
            const std::size_t run =
                found != nullptr
                    ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(found) - (in + i))
                    : n - i;
            std::memcpy(out + output.length, in + i, run);
            output.length += run;
            i += run;
            // The run reached the end of the input; there is no byte left for a handler.
            if (i == n) {
                break;
            }
        }
        Handlers[t.state](t, in[i], output);
        ++i;
    }
    return output.length;
}

// The caller goes on from in + *used. With room 2, the input 41 FF writes only 41 and sets *used
// to 1, since the pair would need a third byte.
std::size_t TelnetEncode(const std::uint8_t *in, std::size_t n, std::uint8_t *out, std::size_t room,
                         std::size_t *used) {
    std::size_t written = 0;
    std::size_t i = 0;
    for (; i < n; ++i) {
        const std::size_t size = in[i] == IAC ? 2 : 1;
        if (written + size > room) {
            break;
        }
        out[written++] = in[i];
        if (size == 2) {
            out[written++] = IAC;
        }
    }
    *used = i;
    return written;
}

bool TelnetComPort(Telnet &t, std::uint8_t command, const std::uint8_t *value, std::size_t length) {
    // Four header bytes, up to eight value bytes that may all double, and IAC SE: 22 at most.
    // Longer values are cut to eight bytes.
    std::uint8_t bytes[4 + 2 * 8 + 2];
    std::size_t n = 0;
    bytes[n++] = IAC;
    bytes[n++] = SB;
    bytes[n++] = OPT_COM_PORT;
    bytes[n++] = command;
    std::size_t used = 0;
    n += TelnetEncode(value, length < 8 ? length : 8, bytes + n, 16, &used);
    bytes[n++] = IAC;
    bytes[n++] = SE;
    if (command < CPO_COMMANDS) {
        // Without this, TelnetAnswer would take the answer to an earlier request as confirming
        // this one. The bit is cleared even when the queue then proves full.
        t.answered &= ~(std::uint32_t{1} << command);
    }
    return Queue(t, bytes, n);
}

// value may be null when only the arrival matters; it is left unwritten on false. Reading does not
// consume the answer.
bool TelnetAnswer(const Telnet &t, std::uint8_t command, std::uint32_t *value) {
    if (command >= CPO_COMMANDS || (t.answered & (std::uint32_t{1} << command)) == 0) {
        return false;
    }
    if (value != nullptr) {
        *value = t.answer[command];
    }
    return true;
}

// After a partial send the rest moves to the front: of 15 bytes with 6 sent, 9 remain, and new
// replies are queued behind them.
void TelnetSent(Telnet &t, std::size_t n) {
    if (n >= t.controlLength) {
        t.controlLength = 0;
        return;
    }
    std::memmove(t.control, t.control + n, t.controlLength - n);
    t.controlLength -= n;
}

} // namespace net
} // namespace platform
