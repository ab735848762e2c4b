// Comparers for sorting values of the stream and checksum library.
//
// TStdVariantCompare compares two values through VariantCompare with the case
// sensitivity it was made with. The two shared comparers (ignoring case and
// case-sensitive) are made on first use and kept for the life of the process;
// a comparer keeps no changing state, so it may be used from any thread.
#pragma once

#include <memory>

#include "delta/DSGenUtil.h"

namespace twp {

class IVariantCompare {
 public:
  virtual ~IVariantCompare() = default;
  // -1, 0 or 1.
  virtual int Compare(const TDSVariant& a, const TDSVariant& b) = 0;
};

class TStdVariantCompare final : public IVariantCompare {
 public:
  explicit TStdVariantCompare(TCaseSensitivity case_sensitivity) : case_sensitivity_(case_sensitivity) {}
  int Compare(const TDSVariant& a, const TDSVariant& b) override {
    return VariantCompare(a, b, case_sensitivity_);
  }

 private:
  TCaseSensitivity case_sensitivity_;
};

// The shared comparers.
std::shared_ptr<IVariantCompare> IgnoreCaseVariantCompare();
std::shared_ptr<IVariantCompare> CaseSensitiveVariantCompare();

}  // namespace twp
