#pragma once
// The options document of engine creation: the record both sides compile
// (core/contract/engine_options.h), read strictly by engine_create.

#include "core/contract/engine_options.h"

namespace kavrel::capi {

using ops::CreateConfig;
using ops::OutputSide;

}  // namespace kavrel::capi
