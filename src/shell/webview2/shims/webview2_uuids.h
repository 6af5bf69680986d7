// MIDL_INTERFACE carries no uuid attribute under mingw-w64, so __uuidof() does not know the
// WebView2 interfaces. These declarations give it the identifiers (copied from WebView2.h) of
// the interfaces this client implements or queries.
#pragma once

#include <WebView2.h>

__CRT_UUID_DECL(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x4e8a3389, 0xc9d8, 0x4bd2,
                0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d)
__CRT_UUID_DECL(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x6c4819f3, 0xc9b7, 0x4260,
                0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c)
