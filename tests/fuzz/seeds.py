#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into tests/fuzz/corpus/.

Each seed is a well-formed input of its target, so that fuzzing starts from
the deep paths (a file reassembled, a receiver locked) instead of finding
them by chance. Usage: seeds.py CHORUS (the built chorus command)."""
import os
import struct
import subprocess
import sys
import tempfile
import hashlib
import zlib

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def hdlc(frames):
    bits = []
    flag = [(0x7E >> k) & 1 for k in range(8)]
    bits += flag * 3
    for payload in frames:
        fcs = crc16(payload)
        ones = 0
        for v in bytes(payload) + bytes([fcs & 0xFF, fcs >> 8]):
            for k in range(8):
                b = (v >> k) & 1
                bits.append(b)
                ones = ones + 1 if b else 0
                if ones == 5:
                    bits.append(0)
                    ones = 0
        bits += flag
    bits += flag * ((-len(bits)) % 8 // 8 + 2)
    while len(bits) % 8:
        bits.append(0)
    return bytes(sum(bits[i + k] << k for k in range(8)) for i in range(0, len(bits), 8))


def file_frames(content, name, block):
    fid = zlib.crc32(content)
    head = struct.pack("<IIH", fid, len(content), block)
    frames = [b"N" + head + bytes([len(name)]) + name]
    count = max(1, -(-len(content) // block))
    for seq in range(count):
        frames.append(b"D" + head + struct.pack("<H", seq) + content[seq * block:(seq + 1) * block])
    return frames


def file_frames_v2(content, name, block):
    """A manifest and every data block, one group: enough to rebuild the file."""
    version = 2
    digest = hashlib.blake2b(struct.pack("<Q", len(name)) + name + struct.pack("<Q", len(content)) + content,
                             digest_size=32).digest()
    fid = int.from_bytes(digest[:8], "big")
    count = max(1, -(-len(content) // block))
    frames = [b"M" + bytes([version]) + digest + struct.pack("<IHH", len(content), block, 1) + bytes([len(name)]) + name]
    for row in range(count):
        head = struct.pack("<QIHHHB", fid, len(content), block, 1, 0, row)
        frames.append(b"F" + bytes([version]) + head + content[row * block:(row + 1) * block])
    return frames


def length_prefixed(frames):
    return b"".join(struct.pack("<H", len(f)) + f for f in frames)


def state_body(content, name, block):
    """One reception of a state file after its version byte: a manifest, the
    first block twice (a conflict), and every other block."""
    digest = hashlib.blake2b(struct.pack("<Q", len(name)) + name + struct.pack("<Q", len(content)) + content,
                             digest_size=32).digest()
    fid = int.from_bytes(digest[:8], "big")
    count = max(1, -(-len(content) // block))
    request = b"0"
    body = struct.pack("<I", 1) + struct.pack("<QIHH", fid, len(content), block, 1)
    body += struct.pack("<I", len(request)) + request
    body += bytes([1]) + digest + bytes([len(name)]) + name
    body += struct.pack("<I", count)
    for row in range(count):
        data = content[row * block:(row + 1) * block]
        versions = [data, bytes(len(data))] if row == 0 else [data]
        body += struct.pack("<HBB", 0, row, len(versions))
        for v in versions:
            body += struct.pack("<H", len(v)) + v
    return body


def write_hostile_input_seeds():
    """Seeds of the targets that take what clients, state files and answers
    from the air hand the station."""
    text = b"chorus fuzz seed: a short file in three blocks.\n"
    body = state_body(text, b"seed.txt", 16)
    write("filestate_fuzz", "reception", b"\x00" + body)
    whole = b"chorusRS\x01" + body
    write("filestate_fuzz", "checked", b"\x01" + whole + hashlib.blake2b(whole, digest_size=32).digest())
    # margin, most frames, then the request text.
    write("request_fuzz", "mixed", b"\x1e\x40\x00" + b"3, 7-9, 3, g0-1:5@120, g1:2@130")
    write("request_fuzz", "repeated", b"\x3c\xff\xff" + b", ".join([b"0-187"] * 6))
    # control: a piece size byte before every 63 bytes.
    def pieces(data, size):
        return b"".join(bytes([size - 1]) + data[i:i + size] for i in range(0, len(data), size))
    lines = b"STATUS\nconnect n0call\r\nSEND report.txt\nRECEIVE\nDISCONNECT\nFORMAT \x1b[2J\n"
    write("control_fuzz", "commands", pieces(lines, 63))
    write("control_fuzz", "http", pieces(b"POST / HTTP/1.1\r\nHost: 127.0.0.1:8515\r\n\r\n\nSEND /x\n", 63))
    commands = (b"INITIALIZE\rMYCALL N0CALL\rMYAUX W1AW,K1ABC\rGRIDSQUARE JO62\rARQBW 2000MAX\r"
                b"ARQTIMEOUT 120\rLISTEN TRUE\rPROTOCOLMODE ARQ\rARQCALL W1AW 5\rSTATE\rBUFFER\r"
                b"VERSION\rDISCONNECT\rABORT\rCLOSE\r")
    write("hostif_command_fuzz", "session", pieces(commands, 31))
    frames = b"".join(struct.pack(">H", len(p)) + p for p in [b"hello", b"", b"x" * 300])
    write("hostif_data_fuzz", "frames", b"\x00\x02" + pieces(frames, 63))
    host = b"Host: 127.0.0.1:@@\r\n"
    write("stationpage_fuzz", "page", b"GET / HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
    write("stationpage_fuzz", "download", b"GET /files/got.txt HTTP/1.1\r\n" + host + b"\r\n")
    write("stationpage_fuzz", "events", b"GET /events HTTP/1.1\r\nHost: localhost:@@\r\n\r\n")
    write("stationpage_fuzz", "upload",
          b"POST /send?name=a.txt HTTP/1.1\r\n" + host + b"X-Chorus-Send: 1\r\nContent-Length: 5\r\n\r\nhello")
    write("stationpage_fuzz", "rebound", b"GET /files/got.txt HTTP/1.1\r\nHost: rebind.example:@@\r\n\r\n")


def main():
    chorus = sys.argv[1]
    text = b"chorus fuzz seed: a short file in three blocks.\n" * 2
    frames = file_frames(text, b"seed.txt", 40)
    # hdlc: a piece-size byte before every 64 bytes of stream.
    stream = hdlc(frames)
    write("hdlc_fuzz", "file", b"".join(b"\x3f" + stream[i:i + 64] for i in range(0, len(stream), 64)))
    write("fileframes_fuzz", "first_format", length_prefixed(frames))
    write("fileframes_fuzz", "file", length_prefixed(file_frames_v2(text, b"seed.txt", 40)))
    write("fileframes_fuzz", "hostile_name", length_prefixed(file_frames_v2(b"x", b"../../etc/passwd", 128)))
    # kiss: frame limit 1024, then pieces of 9 bytes.
    kiss = b"\xc0\x00ab\xdb\xdc\xdb\xddc\xc0\xc0\x01\x1e\xc0\xc0\xff\xc0"
    write("kiss_fuzz", "frames", b"\x00\x04" + b"".join(b"\x08" + kiss[i:i + 9] for i in range(0, len(kiss), 9)))
    # ax25: a UI frame through two digipeaters, the first of them used.
    def address(call, ssid, last, flag=False):
        return bytes(ord(c) << 1 for c in call.ljust(6)) + bytes([(0x80 if flag else 0) | 0x60 | ssid << 1 | last])
    ui = address("CQ", 0, 0, True) + address("N0CALL", 7, 0) + address("WIDE1", 1, 0, True) + address("WIDE2", 2, 1) + b"\x03\xf0hello\r"
    write("ax25_fuzz", "ui_via", ui)
    # agw: an unproto request through two digipeaters, in pieces of 40 bytes.
    def agw(kind, data, pid=0xF0, call_from=b"N0CALL", call_to=b"CQ"):
        return struct.pack("<B3xBxBx10s10sII", 0, ord(kind), pid, call_from, call_to, len(data), 0) + data
    request = agw("V", b"\x02" + struct.pack("10s10s", b"WIDE1-1", b"WIDE2-2") + b"hello") + agw("R", b"")
    write("agw_fuzz", "unproto_via", b"".join(b"\x27" + request[i:i + 40] for i in range(0, len(request), 40)))
    write_hostile_input_seeds()
    write("config_fuzz", "defaults", b"\x1f")
    write("config_fuzz", "numbers", b"\x00" + b"\x00".join([b"0x1388", b"010", b"2", b"64", b"16"]))
    write("config_fuzz", "junk", b"\x00" + b"\x00".join([b"-1", b"99999999999999999999", b" 3x", b"", b"+0"]))
    # demod: 8000 Hz, blocks of 111, 2500 bit/s with the default code, then
    # one transmission of a small file.
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "hi.txt")
        with open(src, "wb") as f:
            f.write(b"hi\n")
        out = os.path.join(tmp, "hi.s16")
        subprocess.run([chorus, "send", src, "-o", out], check=True, capture_output=True)
        with open(out, "rb") as f:
            audio = f.read()
    write("demod_fuzz", "transmission", struct.pack("<I", 8000 - 1000)[:3] + struct.pack("<H", 110) + b"\x30" + audio)


if __name__ == "__main__":
    main()
