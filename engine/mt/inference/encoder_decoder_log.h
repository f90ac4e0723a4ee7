#pragma once
// The log tag of the on-device translator's lines.
#include "core/log/log.h"

#define ENCDEC_TAG "[kavrel_sdk::mt::inference::encoder_decoder] "
