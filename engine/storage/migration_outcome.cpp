/*
 * Turns migration outcomes into summary lines with one switch over the kind; skipped items add
 * nothing, so the result can be shorter than the input and positions in the two lists need not
 * match.
 */
#include "engine/storage/migration_outcome.h"

namespace kavrel::storage {

std::vector<std::string> outcome_texts(const std::vector<MigrationOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) {
    switch (o.kind) {
      case MigrationOutcome::Kind::Migrated: out.push_back(o.item + "=migrated"); break;
      case MigrationOutcome::Kind::Durable: out.push_back(o.item + "=durable"); break;
      case MigrationOutcome::Kind::Failed: out.push_back(o.item + "=failed:" + o.failure); break;
      case MigrationOutcome::Kind::Skipped: break;
    }
  }
  return out;
}

}  // namespace kavrel::storage
