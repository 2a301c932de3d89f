// Network ports: the comm operations of the platform seam on a TCP
// connection to a serial device server, for the names of url.h.
//
// A backend hands every name that IsNetworkName accepts to Open, and every
// handle that IsNetHandle accepts to the operation of the same name here;
// everything else stays the backend's. The handles never collide with the
// backends' own (see net.cpp).
//
// The connection is made in Open: the host resolved, each of its addresses
// (IPv6 and IPv4, in the resolver's order) tried in turn, for rfc2217:// the
// COM-PORT-OPTION negotiated. All of it is bounded by the bound given to
// BeginOpen, and ended by a cancel. The line settings go to an rfc2217://
// server in SetCommState, which waits for its answers; a socket:// server
// keeps its own, and SetCommState only checks the record. OpenFailure then
// tells why an open failed.
#ifndef VELLINK_PLATFORM_NET_NET_H
#define VELLINK_PLATFORM_NET_NET_H

#include "platform/platform.h"

namespace platform {
namespace net {

bool IsNetHandle(HANDLE handle);

HANDLE Open(const char *name);
BOOL Close(HANDLE handle);
BOOL SetCommMask(HANDLE handle, DWORD mask);
BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue);
BOOL PurgeComm(HANDLE handle, DWORD flags);
BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts);
BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts);
BOOL GetCommState(HANDLE handle, DCB *dcb);
BOOL SetCommState(HANDLE handle, DCB *dcb);
BOOL ReadFile(HANDLE handle, void *buffer, DWORD toRead, DWORD *read);
BOOL WriteFile(HANDLE handle, const void *buffer, DWORD toWrite, DWORD *written);
BOOL ClearCommError(HANDLE handle, DWORD *errors);

} // namespace net
} // namespace platform

#endif
