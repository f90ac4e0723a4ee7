#pragma once
// The recognizers the GPU golden validation mode of the helper process builds:
// sherpa-onnx's streaming Zipformer and offline transducer and fast-conformer
// recognizers, over the library in the install's runtime folder.

#include <memory>
#include <optional>
#include <string>

#include "engine/inference/helper_process/golden_validation.h"

namespace kavrel::asr {

// Recognizers over the sherpa-onnx library of the install's runtime folder
// (loaded only when the confinement allows it).
std::shared_ptr<inference::helper_process::GoldenRecognizers> system_golden_recognizers(
    const inference::helper_process::RootInputs& roots,
    std::optional<std::string> ort_dylib_path);

}  // namespace kavrel::asr
