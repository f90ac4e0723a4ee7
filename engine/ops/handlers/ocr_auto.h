#pragma once
// The automatic screen OCR's operations ("ocr.auto."): start, stop, snapshot
// and status of the run, pause and resume, the displays offered for it, their
// previews, the game in front and its chat preset. This platform offers no
// engine-side area selection: the selection operations read their arguments
// and refuse, cancel answers that nothing was cancelled and the selection
// text is empty.
//
// Start, the stop for "stopped", pause, resume and the refused selection
// operations take the state's operation lock and so never interleave; the
// queries and the stops for "popup_closed" and "app_exit" do not take it, so
// the application's exit is never held up by a waiting start.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}

namespace kavrel::ops::ocr_auto {

// unknown_op "unknown operation '{name}'" for a name that is not one of the fifteen.
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);

}  // namespace kavrel::ops::ocr_auto
