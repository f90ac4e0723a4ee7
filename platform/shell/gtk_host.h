#pragma once
// The GTK 3 + WebKitGTK host. Every window's page shares one web context (so
// local storage is shared) and is served from the application scheme by the
// configured asset callback, with its content security policy as a response
// header.
//
// Test builds (KAVREL_TEST_CONTROL) also listen, when the environment variable
// KAVREL_TEST_CONTROL_SOCKET names a path, on a Unix socket there that lets a
// test of the same user run script in a window and take a window's picture
// (see test_control.h).
#include <memory>

#include "platform/shell/host.h"

namespace kavrel::platform::shell {

std::unique_ptr<Host> make_gtk_host();

}  // namespace kavrel::platform::shell
