#pragma once
// Where the WebView2 environment comes from: the loader DLL shipped beside the executable, or a
// factory handed in by a test that links an environment of its own.
#include <windows.h>

#include <chrono>
#include <string>

#include "WebView2.h"
#include "framework/result.hpp"

namespace fw::win {

using EnvironmentFactory =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Used instead of the loader's CreateCoreWebView2EnvironmentWithOptions from now on (null: the
// loader again). Call before the application is built.
void set_environment_factory(EnvironmentFactory factory);

// How long the runtime may take to make the environment, and each window's web view, before the
// program ends as a runtime that did not start (30 s unless a test sets it). Call before building.
void set_start_time_limit(std::chrono::milliseconds limit);

// The factory to use: the one handed in, else the loader's, loaded from WebView2Loader.dll in the
// executable's own folder (never from a search path).
Result<EnvironmentFactory, Error> environment_factory();

// The folder of the running executable, with a trailing backslash.
std::wstring executable_folder();

}  // namespace fw::win
