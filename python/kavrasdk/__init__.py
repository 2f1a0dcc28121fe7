# SPDX-License-Identifier: Apache-2.0
"""KavraSdk for Python: live video from DVRs behind a relay server, over the
installed libKavraSdk.so.1 (ctypes; no compiled part).

    import kavrasdk
    with kavrasdk.Sdk() as sdk:
        login = sdk.login("127.0.0.1", 9000, "demo", "demo")
        for channel in login.wait_listed(timeout=10):
            sdk.snapshot(login, channel, f"{channel.channel}.png")

The library is found as libKavraSdk.so.1 by the system's loader, or at the
path in the environment variable KAVRASDK_LIBRARY.
"""

from ._lib import (FRAME_A, FRAME_BP, FRAME_HEAD, FRAME_I, MSG_CHANNEL, MSG_DEVLIST_END, MSG_LOGIN,
                   MSG_NETSTATE, MSG_OPEN)
from .errors import KavraError
from .sdk import ChannelInfo, LiveView, Login, Message, Sdk, dev_search, dev_set_net_param

__version__ = "1.1.0"

__all__ = [
    "Sdk", "Login", "LiveView", "Message", "ChannelInfo", "KavraError", "dev_search", "dev_set_net_param",
    "MSG_NETSTATE", "MSG_LOGIN", "MSG_OPEN", "MSG_CHANNEL", "MSG_DEVLIST_END",
    "FRAME_HEAD", "FRAME_A", "FRAME_I", "FRAME_BP",
]
