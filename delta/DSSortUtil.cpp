/*
 * Each function keeps one comparer in a local static, built once even when threads race, and
 * returns the same shared pointer.
 */
#include "delta/DSSortUtil.h"

namespace twp {

std::shared_ptr<IVariantCompare> IgnoreCaseVariantCompare() {
  static const auto shared = std::make_shared<TStdVariantCompare>(TCaseSensitivity::csIgnoreCase);
  return shared;
}

std::shared_ptr<IVariantCompare> CaseSensitiveVariantCompare() {
  static const auto shared = std::make_shared<TStdVariantCompare>(TCaseSensitivity::csCaseSensitive);
  return shared;
}

}  // namespace twp
