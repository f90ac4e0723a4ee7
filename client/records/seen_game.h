#pragma once
// The detected games as the webview receives them: the records the engine
// writes as well (core/contract/seen_games.h), under the application's names.

#include "core/contract/seen_games.h"

namespace kavrel::client {

using ops::records::ProfileDownloaded;
using ops::records::ProfileDownloading;
using ops::records::ProfileError;
using ops::records::ProfileNoNpc;
using ops::records::ProfileNotDownloaded;
using ops::records::ProfileStatus;
using ops::records::ProfileUpdateAvailable;
using ops::records::SeenGameEntry;
using ops::records::to_value;

}  // namespace kavrel::client
