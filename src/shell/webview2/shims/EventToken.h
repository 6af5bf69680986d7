// WebView2.h includes the Windows SDK's EventToken.h for the token its add_/remove_ event
// methods pass around; mingw-w64 ships no such header. This is the whole of what WebView2.h
// uses from it: a 64-bit value that identifies one registered handler.
#pragma once

#include <stdint.h>

#ifndef __eventtoken_h__
#define __eventtoken_h__
typedef struct EventRegistrationToken {
    int64_t value;
} EventRegistrationToken;
#endif
