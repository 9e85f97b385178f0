"""The wire formats the benchmarks speak, written once: a LAN datagram (the text, its checksum
byte, a NUL) and a tunnel line (the text with bytes from 0x7F escaped, 0xFF left out, then its
checksum byte). The checksum is the 8-bit sum of the bytes before it, with the top bit set."""


def checksum(data):
    return (sum(data) & 0xFF) | 0x80


def datagram(text):
    return text + bytes([checksum(text), 0])


def tunnel_line(text):
    """A tunnel line of text, given as bytes or as a Latin-1 string."""
    if isinstance(text, str):
        text = text.encode("latin-1")
    out = bytearray()
    for b in text:
        if b == 0xFF:
            continue
        if b >= 0x7F:
            out += bytes([0x7F, b & 0x7F])
        else:
            out.append(b)
    out.append(checksum(out))
    return bytes(out)


if __name__ == "__main__":
    # The cases the C++ side's tests hold too.
    assert checksum(b"AB") == (0x41 + 0x42) | 0x80
    assert datagram(b"A") == b"A\xc1\x00"
    assert tunnel_line("A") == b"A\xc1"
    assert tunnel_line(b"\xe9") == b"\x7f\x69" + bytes([((0x7F + 0x69) & 0xFF) | 0x80])
    assert tunnel_line(b"a\xffb") == tunnel_line(b"ab")
    print("wire.py: ok")
