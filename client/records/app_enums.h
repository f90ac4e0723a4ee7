#pragma once
// Enumerations that appear as members of the application's files and of the
// engine's and the account service's replies. Each is written as its word
// ("fat", "beta", ...) and read from the word or from {"word": null}.

#include "core/contract/auto_ocr.h"
#include "core/contract/enums.h"
#include "core/json/io.h"
#include "core/json/op_error.h"

namespace kavrel::client {

// "package_kind" of the pending-install record.
enum class PackageKind { Fat, Slim };
// "channel" of the installation record.
enum class UpdateChannel { Stable, Beta };
// "activation_mode" of the gaming-mode file and the engine's gaming status.
using GamingActivationMode = ops::ActivationMode;
// "mode" of the foreground window in the engine's OCR frame observation.
using ForegroundWindowMode = ops::ForegroundMode;
// "outcome" of the engine's utterance record.
using UtteranceOutcome = ops::UtteranceOutcome;
// "code" of an engine operation error as the application reads it.
using EngineErrorCode = ops::OpErrorCode;
// "mode" of AutoOcrConfig.
using ChatOcrMode = ops::AutoOcrMode;
// "output" of AutoOcrConfig.
using OcrOutput = ops::AutoOcrOutput;
// "captureBackend" of AutoOcrConfig; the older word "wgc" reads as Dxgi.
using CaptureMethod = ops::CaptureBackend;
// "fate" of a tracked line (none: kept).
using DropReason = ops::DropReason;
// "capture" of the engine's frame observation.
using CaptureOutcome = ops::CaptureOutcome;
// "phase" of the engine's "session-phase" event (the webview's phase is
// SessionPhase of client/session_state).
using EngineSessionPhase = ops::SessionPhase;
// "source" and "formats" of the engine's capture request.
using CaptureSourceKind = ops::CaptureSourceKind;
using FrameFormat = ops::FrameFormat;
// "how" of the page's "gamebar_guide_closed": "dismissed", "dontRemind",
// "pinned". Read only.
enum class GamebarGuideAction { Dismissed, DontRemind, Pinned };

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::PackageKind);
KAVREL_JSON_DECLARE(kavrel::client::UpdateChannel);
KAVREL_JSON_DECLARE(kavrel::client::GamebarGuideAction);
