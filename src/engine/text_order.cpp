#include "engine/internal/text_order.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <unicode/coll.h>
#include <unicode/locid.h>

#include <memory>
#include <vector>

namespace tarvo::engine::internal {
namespace {

// A collator is not safe for simultaneous use: each comparison takes its
// own from the pool, cloned from the root collator when the pool is empty.
// Safe for concurrent use.
class CollatorPool {
 public:
  CollatorPool() {
    UErrorCode status = U_ZERO_ERROR;
    root_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) root_.reset();
  }

  std::unique_ptr<icu::Collator> take() {
    {
      absl::MutexLock lock(&mu_);
      if (!free_.empty()) {
        auto c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    if (!root_) return nullptr;
    return std::unique_ptr<icu::Collator>(root_->clone());
  }

  void give(std::unique_ptr<icu::Collator> c) {
    absl::MutexLock lock(&mu_);
    free_.push_back(std::move(c));
  }

 private:
  std::unique_ptr<icu::Collator> root_;
  absl::Mutex mu_;
  std::vector<std::unique_ptr<icu::Collator>> free_ ABSL_GUARDED_BY(mu_);
};

CollatorPool& pool() {
  static CollatorPool* p = new CollatorPool;  // never destroyed: used until exit
  return *p;
}

// Takes a collator from the pool for the scope.
class Borrowed {
 public:
  Borrowed() : c_(pool().take()) {}
  ~Borrowed() {
    if (c_) pool().give(std::move(c_));
  }
  icu::Collator* get() const { return c_.get(); }

 private:
  std::unique_ptr<icu::Collator> c_;
};

}  // namespace

bool IsEngineInstant(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  return true;
}

int CompareText(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // Two such instants differ first in a digit; the collation orders digits
  // by value and weighs every other character of the shape alike, so the
  // bytes give its answer.
  if (IsEngineInstant(a) && IsEngineInstant(b)) return a < b ? -1 : 1;
  Borrowed c;
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = UCOL_EQUAL;
  if (c.get())
    r = c.get()->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                             icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (!c.get() || U_FAILURE(status)) return a < b ? -1 : 1;  // no collation data: bytes
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

}  // namespace tarvo::engine::internal
