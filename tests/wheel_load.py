"""The wheel's extension loaded by an older system's dynamic loader: run by
that system's own Python (which may be older than the wheel's CPython, so the
module is loaded with ctypes, not imported), it calls the kNN kernel through
its C entry on a fixed SplitMix64 matrix and prints the output's SHA-256.
tests/wheel_test.sh compares it with the same script run here.

    python wheel_load.py PATH/TO/_native_ostrel.abi3.so
"""

import ctypes
import hashlib
import platform
import sys

M64 = (1 << 64) - 1


def uniform(count, seed):
    out = []
    for _ in range(count):
        seed = (seed + 0x9E3779B97F4A7C15) & M64
        z = seed
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        out.append(((z ^ (z >> 31)) >> 40) / float(1 << 24))
    return out


def main(path):
    lib = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
    n, d, k = 300, 8, 10
    x = (ctypes.c_float * (n * d))(*uniform(n * d, 7))
    idx = (ctypes.c_int32 * (n * k))()
    dist = (ctypes.c_float * (n * k))()
    knn = lib.trovak_knn_descent_f32
    knn.restype = ctypes.c_int
    knn.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                    ctypes.c_int, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
    rc = knn(n, d, k, x, 4, 8, 30, 42, idx, dist, 2)
    print("libc", "-".join(platform.libc_ver()), file=sys.stderr)
    print("status", rc)
    print("knn", hashlib.sha256(bytes(idx) + bytes(dist)).hexdigest())


if __name__ == "__main__":
    main(sys.argv[1])
