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
