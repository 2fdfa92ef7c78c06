#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/ beside this script.

The input formats are described at the top of each fuzz_<target>.cpp. The files named by
a SHA-1 beside the seeds were found by the fuzzers in long runs (a minimised merge,
libFuzzer's -merge=1); this script leaves them alone. After changing a format, run it
again and drop or re-merge the found files.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    path = os.path.join(HERE, "corpus", target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def doubles(values):
    return b"".join(struct.pack("<d", v) for v in values)


def blob(n, m, scale=1.0):
    """A centred bright disc seen from every angle: the same projection M times."""
    c = (n - 1) / 2
    r = n / 3
    row = [scale * 2 * math.sqrt(max(r * r - (i - c) ** 2, 0.0)) for i in range(n)]
    return row * m


def sinogram(header, values):
    return header.encode() + doubles(values)


# --- the sinogram reader: one options byte, then the sinogram ------------------------
good = sinogram("4 2\n", [1, 2, 3, 4, 5, 6, 7, 8])
reader = {
    "good": good,
    "blanks_tab_comment": sinogram("  4\t2 projections\n", range(8)),
    "signs_crlf": sinogram("+4 +2\r\n", range(8)),
    "header_255": sinogram("4 1" + " " * 252, [1, 2, 3, 4]),
    "header_cut_in_number": ("4 " + " " * 252 + "12\n").encode() + doubles(range(8)),
    "one_short": good[:-8],
    "half_short": good[:-4],
    "trailing": good + b"trailer",
    "not_numbers": sinogram("4 2\n", [math.nan, math.inf, -math.inf, 1e308, -0.0, 5e-324,
                                      3.5e38, -1e39]),
    "empty": b"",
    "one_number": b"512\n",
    "beyond_int": b"99999999999 3\n",
    "zero_and_negative": b"0 -1\n",
    "nul_in_header": b"4\x002\n" + doubles(range(8)),
}
for name, data in reader.items():
    for flags in range(4):
        write("sinogram_reader", "%s_%d" % (name, flags), bytes([flags]) + data)

# --- the LZW coder: a program of steps -------------------------------------------------
write("lzw", "run", b"\x00\x10" + bytes(range(17)))
write("lzw", "single_bytes", b"\x01a\x01b\x01a\x01b\x01a")
write("lzw", "repeated", b"\x02\x03\xff" + b"abcd")
write("lzw", "random_full_table", b"\x03\x07\x2a")
write("lzw", "strips", b"\x00\x02xyz\x04\x04\x01q\x04\x03\x00\x01")
write("lzw", "all_bytes_twice", b"\x00\xff" + bytes(range(256)) + b"\x00\xff" + bytes(range(256)))

# --- the TIFF writer: width, height, bits, description length, samples mode, ... -------
def tiff_seed(width_code, height, bits, description, mode, samples):
    d = 0 if description is None else len(description) + 1
    return (struct.pack("<HHBBB", width_code, height, bits - 1, d, mode) +
            (description or b"") + samples)

write("tiff_writer", "small_8bit", tiff_seed(1, 1, 8, b"0.5\t-1", 0, bytes(range(16))))
write("tiff_writer", "odd_depths", tiff_seed(6, 9, 12, b"ab", 1, b"seed"))
write("tiff_writer", "one_bit", tiff_seed(99, 99, 1, None, 1, b"x"))
write("tiff_writer", "sixteen_bit_strips", tiff_seed(511, 40, 16, b"a" * 40, 2, b"\x01\x02"))
write("tiff_writer", "wide_short", tiff_seed(0xFFFE, 0, 5, b"", 1, b"w"))
write("tiff_writer", "long_description", tiff_seed(3, 3, 4, b"x" * 250, 0, b"\x05"))

# --- the whole program: options, arguments, sinogram -----------------------------------
def program(options, args, data):
    return b"\0".join(a.encode() for a in [options] + args) + b"\0\0" + data


disc = sinogram("9 6\n", blob(9, 6))
write("program", "zarkun", program("z", ["s", "1", "-4", "0", "8", "o"], disc))
write("program", "zarkun_window", program("z", ["s", "0.5", "-4", "90", "-1", "0.01", "16", "o"], disc))
write("program", "zarkun_stdin", program("z", ["-", "1", "-3.25", "30", "1", "o"], disc))
write("program", "zarkun_mt", program("m", ["s", "1", "-4", "0", "8", "o"], disc))
write("program", "zarkun_mt_threads", program("m=3", ["-x", "2", "-4.5", "45", "12", "o"], disc))
write("program", "zarkun_mt_one", program("m=1", ["s", "1", "-4", "0", "0", "1", "4", "o"], disc))
nan_row = [math.nan] + [0.0] * 8
write("program", "not_finite", program("z", ["s", "1", "-4", "0", "8", "o"],
                                       sinogram("9 6\n", nan_row + blob(9, 5))))
write("program", "not_finite_mt", program("m=2", ["s", "1", "-4", "0", "8", "o"],
                                          sinogram("9 6\n", [math.inf] * 9 + blob(9, 5))))
write("program", "extreme", program("z", ["s", "1e-300", "-4", "1e300", "8", "o"],
                                    sinogram("9 6\n", blob(9, 6, 1e300))))
write("program", "short", program("m=1", ["s", "1", "-4", "0", "8", "o"], disc[:-8]))
write("program", "usage", program("z", ["s", "1", "-4", "0", "o"], disc))
write("program", "bad_threads", program("m=0", ["s", "1", "-4", "0", "8", "o"], disc))
