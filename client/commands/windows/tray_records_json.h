#pragma once
// The tray records as JSON (for the command bodies and their tests).

#include "client/tray/tray_sink.h"
#include "core/json/io.h"

KAVREL_JSON_DECLARE(kavrel::client::tray::TraySyncPayload);
KAVREL_JSON_DECLARE(kavrel::client::tray::TrayLabels);
