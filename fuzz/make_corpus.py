#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a settings header and a unit script in the format of
fuzz/script.h: the unit's bytes, END (F0) where the unit waits for the host's
next write, F6 for a well-formed frame. Run it again after changing the
format; the files are committed so that a fuzz run starts from them.
"""
import os
import sys

END, ESC, DELAY, FLAGS, PACE, WRITE, FRAME, BABBLE = range(0xF0, 0xF8)
STX, ETX, ACK, NAK = 0x02, 0x03, 0x06, 0x15
R100 = 0x03  # settings: reply timeout 100 ms, port open


def frame(block_type, data):
    """The frame on the wire, BCC included."""
    body = bytes([len(data) >> 8, len(data) & 0xFF, block_type]) + bytes(data) + bytes([ETX])
    bcc = 0
    for b in body:
        bcc ^= b
    return bytes([STX]) + body + bytes([bcc])


def literal(raw):
    """Raw line bytes in script form: bytes F0..FF are escaped."""
    out = bytearray()
    for b in raw:
        if b >= 0xF0:
            out.append(ESC)
        out.append(b)
    return bytes(out)


def block(block_type, data):
    """A well-formed frame through the script's frame helper."""
    return bytes([FRAME, block_type, len(data) >> 8, len(data) & 0xFF]) + bytes(data)


def seg(*parts):
    return b"".join(parts)


def script(*segments):
    return bytes([END]).join(segments)


RST = frame(1, b"RST")            # 02 00 03 01 52 53 54 03 54
EVENTQ = frame(3, b"EVENT?")      # 02 00 06 03 45 56 45 4E 54 3F 03 75
NEXT = frame(4, b"")              # 02 00 00 04 03 07
FULL = frame(6, bytes(range(256)))
assert RST.hex() == "020003015253540354"
assert EVENTQ.hex() == "020006034556454e543f0375"
assert NEXT.hex() == "020000040307"
assert len(FULL) == 262

OK = block(8, b"")
ACKED_OK = seg(bytes([ACK]), OK)


def cancel_head(op, settings, ticks):
    """The header of a fuzz_cancel input."""
    return bytes([op, settings]) + u16(ticks)


def answered(*replies):
    """Segment 0 empty; each reply answers one host frame, and the host's ACK
    of that reply (a write of its own) gets an empty segment."""
    out = b""
    for reply in replies:
        out += bytes([END]) + reply + bytes([END])
    return out


STATUS3 = block(10, b"\x01") + block(10, b"\x02") + block(10, b"\x03")


def chunks(*writes):
    """Host writes for the unit-parser target, each after a 10 ms pause."""
    out = bytearray()
    for w in writes:
        assert len(w) < 256
        out += bytes([1, len(w)]) + w
    return bytes(out)


def i32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "big")


def u16(v):
    return (v & 0xFFFF).to_bytes(2, "big")


seeds = {
    "fuzz_receive": {
        # The unit's blocks as they stand on the line.
        "rst": bytes([R100]) + literal(RST),
        "event_query": bytes([R100]) + literal(EVENTQ),
        "next_empty": bytes([R100]) + literal(NEXT),
        "full_block": bytes([R100]) + literal(FULL),
        # A damaged block (wrong BCC), sent again intact after the NAK.
        "bad_bcc_then_good": bytes([R100])
        + script(literal(RST[:-1] + bytes([RST[-1] ^ 1])), literal(RST)),
        # A refused length (257), then the block after the NAK.
        "len_257": bytes([R100]) + script(literal(bytes([STX, 1, 1, 7]) + bytes(8)), literal(EVENTQ)),
        # Bytes before STX, a framing error flag, a paced block.
        "noise_then_block": bytes([R100]) + literal(b"\x00\x41\x15") + literal(NEXT),
        "frame_error": bytes([R100]) + bytes([FLAGS, 0x08]) + literal(RST),
        "paced_block": bytes([R100, PACE, 3]) + literal(EVENTQ),
    },
    "fuzz_send": {
        "rst_ack": bytes([R100]) + i32(1) + u16(3) + b"RST" + script(b"", bytes([ACK])),
        "event_nak_ack": bytes([R100]) + i32(3) + u16(6) + b"EVENT?"
        + script(b"", bytes([NAK]), bytes([ACK])),
        "next_silent": bytes([R100]) + i32(4) + u16(0) + script(b"", b"", b""),
        "full_block_ack": bytes([R100]) + i32(0) + u16(256) + bytes(range(256))
        + script(b"", bytes([ACK])),
        "three_naks": bytes([R100]) + i32(1) + u16(3) + b"RST"
        + script(b"", bytes([NAK]), bytes([NAK]), bytes([NAK])),
        "babble_drain": bytes([R100]) + i32(1) + u16(3) + b"RST"
        + script(b"", bytes([DELAY, 0, 5, FLAGS, 0x08, PACE, 50, 0x41, BABBLE, 0xFF])),
        "write_fails": bytes([R100]) + i32(1) + u16(3) + b"RST" + bytes([WRITE, 1]),
    },
    "fuzz_commands": {
        # op, settings, retries (byte % 6 - 1), arguments, script.
        "command_rst": bytes([0, R100, 3, 3]) + b"RST" + script(b"", ACKED_OK, b""),
        "command_error": bytes([0, R100, 3, 6]) + b"EVENT?"
        + script(b"", seg(bytes([ACK]), block(9, b"12")), b""),
        "overn_two_blocks": bytes([1, R100, 3, 6]) + b"EVENT?" + bytes([10])
        + script(b"", seg(bytes([ACK]), block(6, b"ab")), b"", seg(bytes([ACK]), block(7, b"cd")), b""),
        "reset": bytes([2, R100, 3]) + script(b"", ACKED_OK, b""),
        "wave": bytes([3, R100, 3]) + i32(0) + i32(100) + i32(2) + u16(612)
        + script(b"", seg(bytes([ACK]), block(6, bytes(range(256)))), b"",
                 seg(bytes([ACK]), block(6, bytes(256))), b"",
                 seg(bytes([ACK]), block(7, bytes(100))), b""),
        "event_full_block": bytes([4, R100, 3]) + u16(1024)
        + script(b"", seg(bytes([ACK]), literal(FULL)), b"",
                 seg(bytes([ACK]), block(7, b"0123456789abcdef")), b""),
        "download_100": bytes([5, R100, 3, 0]) + u16(100)
        + script(b"", ACKED_OK, b"", ACKED_OK,
                 seg(block(10, b"\x01"), block(10, b"\x02"), block(10, b"\x03")), b""),
        "download_253": bytes([5, R100, 3, 0]) + u16(253)
        + script(b"", ACKED_OK, b"", ACKED_OK, b"", ACKED_OK, block(10, b"\x03"), b""),
        "file_read": bytes([6, R100, 3, 0])
        + script(b"", ACKED_OK, b"", ACKED_OK, b"", ACKED_OK, b"",
                 seg(bytes([ACK]), block(6, b"\x00\x00\x01\x00" + bytes(range(100)))), b"",
                 seg(bytes([ACK]), block(7, bytes(50))), b""),
        "file_read_error": bytes([6, R100, 3, 0])
        + script(b"", seg(bytes([ACK]), block(9, b"5")), b""),
    },
    # Settings (NAK none, never silent; 100 ms timeouts), then chunks of what
    # the host writes: pause (10 ms steps; 255 hangs up), length, bytes.
    "fuzz_unit_parser": {
        "rst": bytes([0x1C, 9]) + chunks(RST, bytes([ACK])),
        "event_read": bytes([0x1C, 9]) + chunks(EVENTQ, bytes([ACK]), NEXT, bytes([ACK]), NEXT,
                                                bytes([ACK])),
        "wave_read": bytes([0x1C, 9]) + chunks(frame(3, b"DAT? 0,300,1"), bytes([ACK]), NEXT,
                                               bytes([ACK]), NEXT, bytes([ACK])),
        "download": bytes([0x1C, 9]) + chunks(frame(1, b"DWNLD"), bytes([ACK]),
                                              frame(1, b"\x00\x00\x00\x03abc"), bytes([ACK]),
                                              bytes([ACK]), bytes([ACK]), bytes([ACK])),
        "save_fetch": bytes([0x1C, 9]) + chunks(frame(1, b"SAV KOBALT.SOR"), bytes([ACK]),
                                                frame(3, b"FRD? KOBALT.SOR"), bytes([ACK]), NEXT),
        "split_and_bad": bytes([0x1C, 9]) + chunks(RST[:4], RST[4:], bytes([NAK]),
                                                   RST[:-1] + bytes([0]), bytes([STX, 1, 1, 1])),
        "hang_up": bytes([0x1C, 9]) + chunks(EVENTQ, bytes([ACK])) + bytes([255]) + chunks(NEXT),
        "nak_first_silent": bytes([0x01 | (2 << 2), 9]) + chunks(RST, RST, RST, RST),
    },
    # The operation (% 5), settings (bits 0-2 the reply timeout: 4 is 1000 ms,
    # 5 is 5000 ms, 6 is 30000 ms), the cancel's moment in 8 ms steps, then
    # the unit's script; each answer gets an empty segment for the host's ACK.
    "fuzz_cancel": {
        # the ACK wait of a command the unit never answers
        "command_ack_wait": cancel_head(0, 5, 100),
        # an acknowledged command, then a babbling line: the STX hunt
        "command_babble_hunt": cancel_head(0, 4, 300) + bytes([END, ACK, 0x41, BABBLE, 200]),
        # the reset's five-minute wait for its answer
        "reset_answer_wait": cancel_head(1, 5, 4000) + bytes([END, ACK]),
        # the second block of the event table never comes
        "event_second_block": cancel_head(2, 4, 250)
        + answered(bytes([ACK]) + block(6, bytes(range(1, 201))))
        + bytes([END, ACK]),
        # DWNLD accepted, the first file block unanswered: one closing block
        "download_first_block": cancel_head(3, 5, 500) + answered(ACKED_OK),
        # the second file block acknowledged, its answer never comes
        "download_second_block": cancel_head(3, 5, 500) + answered(ACKED_OK, ACKED_OK)
        + bytes([END, ACK]),
        # every block delivered: the wait for the stages, nothing to close
        "download_stages": cancel_head(3, 4, 9000) + answered(ACKED_OK, ACKED_OK, ACKED_OK, ACKED_OK),
        # the download finishes before the cancel
        "download_done_before": cancel_head(3, 4, 60000)
        + answered(ACKED_OK, ACKED_OK, ACKED_OK, ACKED_OK + STATUS3),
        # the measurement file's second data block never comes
        "fileread_data": cancel_head(4, 6, 2000)
        + answered(ACKED_OK, ACKED_OK, ACKED_OK, bytes([ACK]) + block(6, bytes(range(1, 101))))
        + bytes([END, ACK]),
    },
    "fuzz_errnum": {
        "twelve": b"12",
        "minus_one": b"65535",
        "low_bound": b"32768",
        "signed": b" \t-7x",
        "saturates": b"99999999999",
        "no_digits": b"E",
        "nul_inside": b"1\x002",
    },
}


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, files in seeds.items():
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
