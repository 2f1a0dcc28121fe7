/* SPDX-License-Identifier: Apache-2.0 */
// Callbacks to the application that run while the calling thread holds a read
// hold on the manager's lock (the channel report of a device list, the
// raw-data callback). From inside them, a function that needs the write hold
// would wait for the thread's own read hold for ever: such calls are refused.
#ifndef KAVRA_NETSDK_CALLBACKGUARD_H
#define KAVRA_NETSDK_CALLBACKGUARD_H

extern thread_local int t_iReadHeldCallbacks;

class TReadHeldCallback {
public:
    TReadHeldCallback() { ++t_iReadHeldCallbacks; }
    ~TReadHeldCallback() { --t_iReadHeldCallbacks; }
    TReadHeldCallback(const TReadHeldCallback&) = delete;
    TReadHeldCallback& operator=(const TReadHeldCallback&) = delete;
};

inline bool InReadHeldCallback() { return t_iReadHeldCallbacks > 0; }

#endif
