// WebView2.h includes "EventToken.h" by that spelling; mingw-w64 names the header in lower case.
#pragma once
#include <eventtoken.h>
