/*
 * Joins the family name onto KAVREL_TEST_MODELS_DIR without checking that the folder exists.
 */
#include "tests/support/models/test_models.h"

namespace kavrel::test {

std::filesystem::path test_model_dir(const std::string& family) {
  return std::filesystem::path{KAVREL_TEST_MODELS_DIR} / family;
}

}  // namespace kavrel::test
