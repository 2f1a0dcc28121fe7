# SPDX-License-Identifier: Apache-2.0
"""The C interface of libKavraSdk.so.1 as ctypes sees it (include/KavraSdk.h).

Nothing here is for applications: they use the classes of kavrasdk.
"""

import ctypes
import os

# The name the loader is asked for when KAVRASDK_LIBRARY does not name a file.
LIBRARY_NAME = "libKavraSdk.so.1"

# Messages of the message callback (lCode).
MSG_NETSTATE = 101
MSG_LOGIN = 102
MSG_OPEN = 103
MSG_CHANNEL = 104
MSG_DEVLIST_END = 107

# Frame types of the raw-data callback (iType).
FRAME_HEAD = 0
FRAME_A = 1
FRAME_I = 2
FRAME_BP = 3


class CHANNEL_INFO(ctypes.Structure):
    """KAVRA_CHANNEL_INFO: 132 bytes, handed over with MSG_CHANNEL."""

    _fields_ = [
        ("uChannel", ctypes.c_uint32),
        ("szCaption", ctypes.c_char * 64),
        ("szDevID", ctypes.c_char * 64),
    ]


assert ctypes.sizeof(CHANNEL_INFO) == 132

# The callbacks. KAVRA_CALL is the default C convention on POSIX.
MsgCallBack = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_ssize_t, ctypes.c_int32,
                               ctypes.c_void_p)
DataCallBack = ctypes.CFUNCTYPE(None, ctypes.c_ssize_t, ctypes.c_int32, ctypes.POINTER(ctypes.c_ubyte),
                                ctypes.c_uint32, ctypes.c_void_p)
SearchCallBack = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_void_p)

# name: (result, argument types)
_SIGNATURES = {
    "KAVRA_Init": (ctypes.c_int32, []),
    "KAVRA_Cleanup": (None, []),
    "KAVRA_SetMsgCallBack": (ctypes.c_int32, [MsgCallBack, ctypes.c_void_p]),
    "KAVRA_Login": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_char_p]),
    "KAVRA_Logout": (ctypes.c_int32, [ctypes.c_int32]),
    "KAVRA_RealPlay": (ctypes.c_ssize_t, [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_ulong,
                                          DataCallBack, ctypes.c_void_p]),
    "KAVRA_StopRealPlay": (ctypes.c_int32, [ctypes.c_ssize_t]),
    "KAVRA_Volume": (ctypes.c_int32, [ctypes.c_ssize_t, ctypes.c_int32]),
    "KAVRA_CaptureImg": (ctypes.c_int32, [ctypes.c_ssize_t, ctypes.c_char_p]),
    "KAVRA_DevSearch": (ctypes.c_int32, [SearchCallBack, ctypes.c_void_p]),
    "KAVRA_DevSetNetParam": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p,
                                              ctypes.c_char_p]),
    "KAVRA_SetChallengeKey": (None, [ctypes.c_uint32]),
    "KAVRA_SetTls": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_char_p]),
    "KAVRA_GetEventFd": (ctypes.c_int, []),
    "KAVRA_DispatchEvents": (ctypes.c_int, [ctypes.c_int]),
}

_lib = None


def library_path():
    """The file or name to load: $KAVRASDK_LIBRARY, else the loader's libKavraSdk.so.1."""
    return os.environ.get("KAVRASDK_LIBRARY") or LIBRARY_NAME


def load():
    """The library with every function's signature set, loaded once."""
    global _lib
    if _lib is None:
        from .errors import KavraError
        path = library_path()
        try:
            lib = ctypes.CDLL(path)
        except OSError as error:
            raise KavraError(f"cannot load {path}: {error} (install libkavrasdk1, or set KAVRASDK_LIBRARY "
                             "to the path of libKavraSdk.so.1)") from error
        for name, (result, arguments) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype = result
            function.argtypes = arguments
        _lib = lib
    return _lib
