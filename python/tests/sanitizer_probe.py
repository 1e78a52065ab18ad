"""A deliberate heap overflow inside a test that captures stderr, never part of the suites.

ctest runs it under AddressSanitizer through run_sanitized.py and passes only when the runtime's
report reaches the test's output: pytest's capture must not swallow what a sanitizer finds.
"""

import ctypes


def test_overflows_the_heap(capfd):
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    block = libc.malloc(8)
    ctypes.memset(block + 8, 0, 4)
